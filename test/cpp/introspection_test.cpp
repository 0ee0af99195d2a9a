// The text utilities and the four dataset parsers, on small texts in the
// engine's layouts and on the fixture files the stand-in engine serves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "introspection/dataset_parsers.h"
#include "introspection/text.h"

namespace tarnwell {
namespace {

using Lines = std::vector<std::string>;
using std::nullopt;
using std::optional;
using std::string;

// Opens the fixture in binary mode so bytes such as CR reach the parsers as written; a file that
// will not open records a failed expectation and the function still returns, with no text, so the
// calling test then fails on its own checks.
string ReadFixture(const string& name) {
  std::ifstream in(string(TARNWELL_FIXTURE_DIR) + "/queries/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- SplitLines, Trim, IsDescribeDataLine -----------------------------------

TEST(TextTest, SplitLinesCutsAtLineFeedOnly) {
  struct Case {
    string text;
    Lines lines;
  };
  // Only LF splits, and a CR goes only when it sits directly before an LF, so "\r\r\n" keeps one
  // "\r". A final LF adds no empty last line, yet "\n" alone still gives one empty line. The
  // string built with a length keeps its NUL as an ordinary byte.
  const Case cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},  // a final CR without LF stays
      {"a\n\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},  // a CR inside a line stays
      {"\r\r\n", {"\r"}},    // only one CR before the LF goes
      {" a \n\tb", {" a ", "\tb"}},
      {string("a\0b\nc", 5), {string("a\0b", 3), "c"}},
  };
  // The owning and the view variants must agree on every case; the views are copied into strings
  // so a single expectation compares both.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(SplitLines(c.text), c.lines);
    std::vector<std::string_view> views = SplitLineViews(c.text);
    EXPECT_EQ(Lines(views.begin(), views.end()), c.lines);
  }
}

TEST(TextTest, TrimStripsSpaceTabCrLfOnly) {
  struct Case {
    string text;
    string trimmed;
  };
  // Only space, TAB, CR and LF count as blanks at either end: form feed, vertical tab and NUL stay
  // as content, and blanks inside the text are never touched, so "a\t \tb" comes back unchanged.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n \n", ""},
      {"  a b \t", "a b"},
      {"\fx\f", "\fx\f"},
      {"\v a \v", "\v a \v"},
      {string("\0 a", 3), string("\0 a", 3)},
      {"\r\nx\r\n", "x"},
      {"a\t \tb", "a\t \tb"},
  };
  // Trim and TrimView are held to the same expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Trim(c.text), c.trimmed);
    EXPECT_EQ(TrimView(c.text), c.trimmed);
  }
}

// An accepted line is leading spaces, a name whose first byte is an ASCII letter or underscore and
// whose other bytes are letters, digits, underscore or tilde, then spaces or TABs, then a
// lowercase type word. The type word is compared as a prefix, which is why "doubles" passes and
// why anything after it, even past a NUL, is ignored.
TEST(TextTest, IsDescribeDataLineAcceptsNameBlanksAndTypeWord) {
  const string accepted[] = {
      "  x1   float",
      "a~b\tstrL",
      "_x byte",
      "x  str14   %14s   lbl  Label",
      "x \t int",
      "x doubles",  // prefix comparison only
      "longname long %12.0g",
      string("x float\0junk", 12),
  };
  for (const string& line : accepted) {
    EXPECT_TRUE(IsDescribeDataLine(line)) << testing::PrintToString(line);
  }
  // Each refusal breaks one part of the accepted shape: a leading TAB, a digit, dot or hyphen in
  // the name, no type word, an uppercase type, a format before the type, or non-ASCII bytes. Both
  // heading lines fail because "Storage" is capitalised and "type" is no type word.
  const string refused[] = {
      "",
      "   ",
      "\tx float",
      "1x float",
      "x-y float",
      "x.y float",
      "x",
      "x   ",
      "x \t ",
      "x FLOAT",
      "x %9.0g float",
      "x:float",
      "\xC3\xA9t\xC3\xA9 float",  // bytes of 0x80 and above are no letters
      "x\xC3\xA9 float",
      string("x\0 float", 8),  // a NUL ends the line
      "Variable      Storage   Display    Value",
      "    name         type    format    label      Variable label",
  };
  for (const string& line : refused) {
    EXPECT_FALSE(IsDescribeDataLine(line)) << testing::PrintToString(line);
  }
}

// --- getDatasetInfo ---------------------------------------------------------

TEST(DatasetInfoTest, ParseCountReadsBase10WithSeparators) {
  struct Case {
    string line;
    optional<int32_t> count;
  };
  // The text after the first colon is read as a signed base-10 integer, commas between digit
  // groups are skipped, and reading stops at the first other byte. A value outside int32 gives
  // nullopt instead of wrapping: "2,147,483,648" joins to 2147483648, one past INT32_MAX. "a: b:
  // 9" reads " b: 9", finds no digit and fails.
  const Case cases[] = {
      {"Observations: 1,234 more text", 1234},
      {"Observations:     1,250,000", 1250000},
      {"obs: 12.9", 12},
      {"obs: -3", -3},
      {"obs: +7", 7},
      {"vars: 2147483647", 2147483647},
      {"vars: -2147483648", std::numeric_limits<int32_t>::min()},
      {"vars: 2,147,483,648", nullopt},
      {"vars: -2147483649", nullopt},
      {"vars: 99999999999999999999999", nullopt},
      {"obs: abc", nullopt},
      {"obs:", nullopt},
      {"obs: -", nullopt},
      {"obs: 12abc", 12},
      {"obs: 5\t6", 5},
      {"a: b: 9", nullopt},  // only the text after the first colon counts
      {"obs: 0x1F", 0},      // base 10: reads the 0 and stops
  };
  // SCOPED_TRACE puts the failing input line into gtest's message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseCount(c.line), c.count);
  }
}

// Each line is trimmed and then tested for a marker at its start: a source line, an observation
// count, a variable count or a sort order, the counts going through ParseCount. In "dataset label
// mimics a count and sort order" the first line yields 1,250,000 observations and the second
// yields 3 variables, while "Variables: 9" and "Sorted by: x" sit mid-line and are ignored.
TEST(DatasetInfoTest, ParsesMarkersLineByLine) {
  struct Case {
    string name;
    string text;
    int32_t observations;
    int32_t variables;
    string source;
    optional<string> sorted_by;
  };
  // Markers that never appear leave 0, an empty source and nullopt. An empty "Sorted by:" gives an
  // empty string, which is distinct from nullopt. A later count that ParseCount refuses keeps the
  // earlier value.
  const Case cases[] = {
      {"no markers", "\nnothing here\n", 0, 0, "", nullopt},
      {"blank lines only", "\n\n  \n", 0, 0, "", nullopt},
      {"older layout",
       "Contains data from old.dta\n  obs:  1,234  x\n vars: 3\n", 1234, 3,
       "old.dta", nullopt},
      {"empty sort order", "Sorted by:\n", 0, 0, "", string()},
      {"sort order trimmed", "  Sorted by:   a  b \r\n", 0, 0, "", "a  b"},
      // A marker counts only where the engine prints it, at a line's start:
      // the dataset label and date stand beside the counts.
      {"marker not at start ignored", "xx Contains data from file\n", 0, 0, "",
       nullopt},
      {"dataset label mimics the source",
       "Contains data from a.dta\n Observations:  120   Contains data from "
       "survey.dta\n",
       120, 0, "a.dta", nullopt},
      {"dataset label mimics a count and sort order",
       " Observations:  1,250,000   Variables: 9\n    Variables:  3   Sorted "
       "by: x\n",
       1250000, 3, "", nullopt},
      {"label line with a colon is no count", "Household survey obs: 5\n", 0,
       0, "", nullopt},
      {"source wins over count on one line", "Contains data from x obs: 5\n", 0,
       0, "x obs: 5", nullopt},
      {"never saved", "Contains data\n", 0, 0, "", nullopt},
      {"later count wins", "obs: 5\nObservations: 6\n", 6, 0, "", nullopt},
      {"failed later count keeps earlier",
       "obs: 5\nobs: 3,000,000,000\nobs: none\n", 5, 0, "", nullopt},
      {"trimmed before tests", "\t Variables:   6 \r\n", 0, 6, "", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any non-empty text, even blank lines alone, yields a value; the fields then hold whatever
    // the markers set.
    optional<DatasetInfo> info = ParseDatasetInfo(c.text);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->observations, c.observations);
    EXPECT_EQ(info->variables, c.variables);
    EXPECT_EQ(info->source, c.source);
    EXPECT_EQ(info->sorted_by, c.sorted_by);
  }
}

TEST(DatasetInfoTest, EmptyOutputGivesNothingAndFixtureParses) {
  // Empty output is the one input shown that yields no value at all.
  EXPECT_FALSE(ParseDatasetInfo("").has_value());
  optional<DatasetInfo> info =
      ParseDatasetInfo(ReadFixture("describe_short.txt"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->observations, 1250000);
  EXPECT_EQ(info->variables, 8);
  EXPECT_EQ(info->source, "households.dta");
  EXPECT_EQ(info->sorted_by, "hhid");
}

// --- failures ---------------------------------------------------------------

TEST(QueryFailureTest, MessageIsTheEngineTextBeforeTheReturnCode) {
  struct Case {
    string output;
    int return_code;
    string message;
  };
  const Case cases[] = {
      {"variable nosuch not found\nr(111);\n", 111,
       "variable nosuch not found"},
      {"\n    hhid  \n       1  \n\nvariable x not found\nr(111);\n", 111,
       "variable x not found"},
      {"no room to add more variables\nop. sys. refuses to provide memory\n"
       "r(909);",
       909, "no room to add more variables\nop. sys. refuses to provide memory"},
      {". summarize x\nvariable x not found\nr(111);\n", 111,
       "variable x not found"},
      {"  2. frobnicate\ncommand frobnicate is unrecognized\nr(199);\n", 199,
       "command frobnicate is unrecognized"},
      {"line 1\n--Break--\nr(1);\n", 1, "--Break--"},
      {"first\nr(198);\nsecond\nr(7);\r\n", 7, "second"},  // the last marker
      {"r(198);\n", 198, "StataSO_Execute failed with return code: 198"},
      {"", -1, "StataSO_Execute failed with return code: -1"},
      {"no marker here\n", 3, "StataSO_Execute failed with return code: 3"},
      {"text\nr(12x);\n", 12, "StataSO_Execute failed with return code: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output));
    EXPECT_EQ(QueryFailureMessage(c.output, c.return_code), c.message);
  }
}

// --- getVarMetadata ---------------------------------------------------------

struct ExpectedVariable {
  // Optional labels let an absent value label or variable label (nullopt) be told apart from an
  // empty one.
  string name, type, format;
  optional<string> value_label, label;
};

void ExpectVariables(const std::vector<VariableInfo>& actual,
                     const std::vector<ExpectedVariable>& expected) {
  // The size is asserted first so the indexed loop never reads past either vector; SCOPED_TRACE(i)
  // then names the variable that differs.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].type, expected[i].type);
    EXPECT_EQ(actual[i].format, expected[i].format);
    EXPECT_EQ(actual[i].value_label, expected[i].value_label);
    EXPECT_EQ(actual[i].label, expected[i].label);
  }
}

TEST(VarMetadataTest, CutsFieldsAndRest) {
  struct Case {
    string line;
    ExpectedVariable variable;
  };
  // Without a heading, the fields are cut by blanks: name, type, format, then the next word is the
  // value label and the rest, trimmed, is the variable label. "a    b c " gives "a" and "b c". A
  // TAB inside that last stretch does not split it, so "a\tb" stays one value label. A rest that
  // opens and closes with a quote is taken whole as the variable label; with no closing quote the
  // general rule applies.
  const Case cases[] = {
      {"x byte", {"x", "byte", "", nullopt, nullopt}},
      {"x byte %9.0g", {"x", "byte", "%9.0g", nullopt, nullopt}},
      {"x byte %9.0g   ", {"x", "byte", "%9.0g", nullopt, nullopt}},
      {"x byte %9.0g lbl", {"x", "byte", "%9.0g", "lbl", nullopt}},
      {"x byte %9.0g a b c", {"x", "byte", "%9.0g", "a", "b c"}},
      {"x byte %9.0g a    b c ", {"x", "byte", "%9.0g", "a", "b c"}},
      {"x byte %9.0g a\tb", {"x", "byte", "%9.0g", "a\tb", nullopt}},
      {"x byte %9.0g\tlbl", {"x", "byte", "%9.0g", "lbl", nullopt}},
      {"x byte %9.0g \"Quoted text\"",
       {"x", "byte", "%9.0g", nullopt, "\"Quoted text\""}},
      {"x byte %9.0g \"Quoted\"  \t",
       {"x", "byte", "%9.0g", nullopt, "\"Quoted\""}},
      {"x byte %9.0g \"\"", {"x", "byte", "%9.0g", nullopt, "\"\""}},
      // No closing quote: the general rule, so the value label keeps it.
      {"x byte %9.0g \"open quote", {"x", "byte", "%9.0g", "\"open", "quote"}},
      // A quoted part with more text: the whole rest is the variable label.
      {"x byte %9.0g \"Age\" in years",
       {"x", "byte", "%9.0g", nullopt, "\"Age\" in years"}},
      {"x byte %9.0g \"a\"\"b\" c",
       {"x", "byte", "%9.0g", nullopt, "\"a\"\"b\" c"}},
      {"  town   str244   %244s",
       {"town", "str244", "%244s", nullopt, nullopt}},
      {"household~e double %10.0g",
       {"household~e", "double", "%10.0g", nullopt, nullopt}},
      {"x\tfloat\t%9.0g\tlbl x", {"x", "float", "%9.0g", "lbl", "x"}},
      {"x longer \xC3\xA9t\xC3\xA9 r\xC3\xA9gion",
       {"x", "longer", "\xC3\xA9t\xC3\xA9", "r\xC3\xA9gion", nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line is parsed on its own and must give exactly one variable.
    ExpectVariables(ParseVarMetadata(c.line), {c.variable});
  }
}

TEST(VarMetadataTest, KeepsOnlyVariableLinesInOrder) {
  const string text =
      "x byte %8.0g\n"
      "\ty byte %8.0g\n"           // leading TAB
      "   continued label text\n"  // no type word
      "1z byte %8.0g\n"            // name starts with a digit
      "y int %8.0g lbl Label\n"
      "a.b byte\n"
      "z str5 %5s\n";
  // Only lines IsDescribeDataLine accepts become variables, in input order; the leading-TAB line,
  // the continuation text, the digit-first name and "a.b" are dropped.
  ExpectVariables(ParseVarMetadata(text),
                  {{"x", "byte", "%8.0g", nullopt, nullopt},
                   {"y", "int", "%8.0g", "lbl", "Label"},
                   {"z", "str5", "%5s", nullopt, nullopt}});
  EXPECT_TRUE(ParseVarMetadata("").empty());
}

// The heading's two lines as the engine prints them, then variable lines.
const string kDescribeHeading =
    "Variable      Storage   Display    Value\n"
    "    name         type    format    label      Variable label\n"
    "---------------------------------------------------------------\n";

TEST(VarMetadataTest, CutsAtTheHeadingColumns) {
  struct Case {
    string line;
    ExpectedVariable variable;
  };
  // Below the heading, columns start where the heading's words do: type at 16, format at 24, value
  // label at 35 and variable label at 46. So "lbl" starting at 46 is a variable label, not a value
  // label. The cases expect an over-wide value label or format to push the later columns right
  // rather than be cut mid-word, and a trailing CR to be trimmed.
  const Case cases[] = {
      {"hhid            int     %8.0g                 Household identifier",
       {"hhid", "int", "%8.0g", nullopt, "Household identifier"}},
      {"region          byte    %9.0g      regionlbl  Region of residence",
       {"region", "byte", "%9.0g", "regionlbl", "Region of residence"}},
      {"owner           byte    %8.0g      ownlbl",
       {"owner", "byte", "%8.0g", "ownlbl", nullopt}},
      {"owner           byte    %8.0g      ownlbl    ",
       {"owner", "byte", "%8.0g", "ownlbl", nullopt}},
      {"x               byte    %8.0g", {"x", "byte", "%8.0g", nullopt, nullopt}},
      {"x               byte", {"x", "byte", "", nullopt, nullopt}},
      {"household_he~e  byte    %8.0g                 Age of  head",
       {"household_he~e", "byte", "%8.0g", nullopt, "Age of  head"}},
      {"note            str40   %40s                  \"Free text\", as entered",
       {"note", "str40", "%40s", nullopt, "\"Free text\", as entered"}},
      {"x               byte    %8.0g                 lbl",
       {"x", "byte", "%8.0g", nullopt, "lbl"}},
      // A value label as wide as its column, and wider: the label moves.
      {"x               byte    %8.0g      abcdefghijk Label",
       {"x", "byte", "%8.0g", "abcdefghijk", "Label"}},
      {"x               byte    %8.0g      abcdefghijklmn Label text",
       {"x", "byte", "%8.0g", "abcdefghijklmn", "Label text"}},
      // A format wider than its column pushes both columns right.
      {"x               double  %tcDDmonCCYY_HH:MM:SS lbl        Time stamp",
       {"x", "double", "%tcDDmonCCYY_HH:MM:SS", "lbl", "Time stamp"}},
      {"x               double  %tcDDmonCCYY_HH:MM:SS            Time stamp",
       {"x", "double", "%tcDDmonCCYY_HH:MM:SS", nullopt, "Time stamp"}},
      {"x               byte    %8.0g                 \xC3\xA9t\xC3\xA9 \xC3\xA0 Nice",
       {"x", "byte", "%8.0g", nullopt, "\xC3\xA9t\xC3\xA9 \xC3\xA0 Nice"}},
      {"x               byte    %8.0g                 Label\r",
       {"x", "byte", "%8.0g", nullopt, "Label"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The heading is prepended and a final LF added; the heading lines themselves must not come
    // out as variables.
    ExpectVariables(ParseVarMetadata(kDescribeHeading + c.line + "\n"),
                    {c.variable});
  }
}

TEST(VarMetadataTest, HeadingAppliesOnlyBelowItAndOnlyWhole) {
  const string line =
      "size            byte    %8.0g                 Household size\n";
  // Read word by word, "Household size" splits into value label "Household" and variable label
  // "size"; read by the heading's columns, it starts at 46 and is all variable label.
  const ExpectedVariable by_words = {"size", "byte", "%8.0g", "Household",
                                     "size"};
  const ExpectedVariable by_columns = {"size", "byte", "%8.0g", nullopt,
                                       "Household size"};
  struct Case {
    string name;
    string text;
    std::vector<ExpectedVariable> variables;
  };
  // The columns apply only to lines below both heading lines, standing next to each other and each
  // alone on its line. A line above the heading is still read by words, and a split or mid-line
  // heading leaves every line read by words.
  const Case cases[] = {
      {"line above the heading", line + kDescribeHeading + line,
       {by_words, by_columns}},
      {"first heading line alone",
       "Variable      Storage   Display    Value\n" + line, {by_words}},
      {"second heading line alone",
       "    name         type    format    label      Variable label\n" + line,
       {by_words}},
      {"heading lines apart",
       "Variable      Storage   Display    Value\n\n"
       "    name         type    format    label      Variable label\n" +
           line,
       {by_words}},
      // A dataset label printed beside the count reads like the heading.
      {"heading beside other text",
       " Observations: 5    Variable      Storage   Display    Value\n"
       "    Variables: 1    name         type    format    label      "
       "Variable label\n" +
           line,
       {by_words}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectVariables(ParseVarMetadata(c.text), c.variables);
  }
}

TEST(VarMetadataTest, FixtureParses) {
  // The last fixture variable shows a quoted part followed by more text kept whole as the variable
  // label, and "%-24s" passing as a format.
  ExpectVariables(
      ParseVarMetadata(ReadFixture("describe.txt")),
      {{"hhid", "long", "%12.0g", nullopt, "Household identifier"},
       {"region", "byte", "%9.0g", "regionlbl", "Region of residence"},
       {"income", "double", "%10.2f", nullopt, "Monthly income"},
       {"size", "byte", "%8.0g", nullopt, "Household size"},
       {"owner", "byte", "%8.0g", "ownlbl", nullopt},
       {"household_he~e", "byte", "%8.0g", nullopt, "Age of household head"},
       {"town", "str14", "%14s", nullopt, "Town name"},
       {"street", "str24", "%-24s", nullopt, "\"Street\" and number"}});
}

// --- getDataRows ------------------------------------------------------------

TEST(DataRowsTest, VarListValidatorAcceptsNamesAndPatternsOnly) {
  // Accepted words are made of ASCII letters, digits, underscore and the pattern bytes *, ? and ~,
  // with one hyphen joining two words, separated by spaces or TABs. An empty or blank list passes.
  // if, in and using are matched case-sensitively and as whole pieces, so "IF", "ifx" and "_if"
  // pass.
  const string accepted[] = {
      "",
      "   ",
      " \t ",
      "x",
      "x y",
      "x\ty",
      "  x  ",
      "_all",
      "*",
      "x*",
      "x?y",
      "x~",
      "a-b",
      "x1-x5",
      "a*-b?",
      "IF In USING",
      "ifx inx usingx",
      "_if in_",
      "var_1 2x",
  };
  for (const string& list : accepted) {
    EXPECT_TRUE(IsValidVarList(list)) << testing::PrintToString(list);
  }
  // Refused are if, in and using as a piece of any word, pattern or range; hyphens with nothing,
  // blanks or another hyphen beside them; every other punctuation, quote or operator byte; any
  // separator other than space or TAB, line breaks included; non-ASCII bytes; and NUL.
  const string refused[] = {
      "if",
      "in",
      "using",
      "x if x>1",
      "x in 1/5",
      "x using f",
      "in-5",
      "x-in",
      "if*",
      "*in",
      "x~if",
      "a-",
      "-a",
      "a--b",
      "a-b-c",
      "a - b",
      "x,",
      "x, noobs",
      "x;y",
      "x\ny",
      "x\rshow",
      "x\vy",
      "x/y",
      "x=y",
      "x.y",
      "x(1)",
      "x\"",
      "`x'",
      "$x",
      "x'",
      "x&y",
      "x|y",
      "x#y",
      "r\xC3\xA9gion",
      string("x\0y", 3),
      "x\f",
  };
  for (const string& list : refused) {
    EXPECT_FALSE(IsValidVarList(list)) << testing::PrintToString(list);
  }
}

TEST(DataRowsTest, VarListForAllTakesFirstThirtyNames) {
  // Builds "v<from> … v<to>" with single spaces, so names(1, 30) holds exactly thirty words.
  auto names = [](int from, int to) {
    string joined;
    for (int i = from; i <= to; ++i) {
      if (!joined.empty()) joined += ' ';
      joined += "v" + std::to_string(i);
    }
    return joined;
  };
  struct Case {
    string name;
    string ds_output;
    string var_list;
  };
  // Words are taken in order across lines, split at spaces and TABs, and joined with single
  // spaces, up to thirty. Lines beginning with dashes are dropped whole, while a dash run later in
  // a line stays a word. No words at all gives "_all". In "cut inside a line", 12 + 12 words come
  // from the first two lines and six from the third reach thirty.
  const Case cases[] = {
      {"empty output", "", "_all"},
      {"blank output", "\n  \n", "_all"},
      {"only rules", "-----\n---\n", "_all"},
      {"columns and tabs", "a    b\tc\n\n d  \n", "a b c d"},
      {"rule lines skipped", "---- x\na --- b\n", "a --- b"},
      {"one long line", names(1, 35), names(1, 30)},
      {"cut inside a line",
       names(1, 12) + "\n" + names(13, 24) + "\n" + names(25, 36) + "\n" +
           names(37, 40) + "\n",
       names(1, 30)},
      {"exactly thirty", names(1, 15) + "\n" + names(16, 30) + "\nlate\n",
       names(1, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildDataRowsVarList(c.ds_output), c.var_list);
  }
  EXPECT_EQ(BuildDataRowsVarList(ReadFixture("ds.txt")),
            "hhid region income size owner head_age town street");
}

// The list and both row numbers are pasted in as given, with no check of order or sign; an empty
// list leaves two spaces after "list".
TEST(DataRowsTest, ListCommandText) {
  EXPECT_EQ(BuildListCommand("a b", 1, 100), "list a b in 1/100, noobs clean");
  EXPECT_EQ(BuildListCommand("", 1, 100), "list  in 1/100, noobs clean");
  EXPECT_EQ(BuildListCommand("x", -5, std::numeric_limits<int32_t>::min()),
            "list x in -5/-2147483648, noobs clean");
  EXPECT_EQ(BuildListCommand("_ALL", 0, 2147483647),
            "list _ALL in 0/2147483647, noobs clean");
}

struct ExpectedRow {
  // int64_t holds row numbers past INT32_MAX, which the row counter reaches when the first row is
  // INT32_MAX.
  int64_t row_num;
  Lines values;
};

void ExpectRows(const DataRows& parsed, const Lines& columns,
                const std::vector<ExpectedRow>& rows) {
  EXPECT_EQ(parsed.columns, columns);
  // The column check does not stop the test, but the row count is asserted so the loop indexes
  // only rows that exist.
  ASSERT_EQ(parsed.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(parsed.rows[i].row_num, rows[i].row_num) << i;
    EXPECT_EQ(parsed.rows[i].values, rows[i].values) << i;
  }
}

TEST(DataRowsTest, RowArgumentsMustBeExact32BitIntegers) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    optional<int32_t> row;
  };
  // A double passes only when it is integral and within [INT32_MIN, INT32_MAX]: 2147483648.0 is
  // INT32_MAX + 1 and fails. -0.0 passes as 0, while fractions, infinities and NaN all fail.
  const Case cases[] = {
      {1, 1},
      {-0.0, 0},
      {-5, -5},
      {2147483647, 2147483647},
      {-2147483648.0, std::numeric_limits<int32_t>::min()},
      {2147483648.0, nullopt},
      {-2147483649.0, nullopt},
      {4294967298.0, nullopt},  // 2^32 + 2 would wrap to 2
      {2.7, nullopt},
      {-0.5, nullopt},
      {1e300, nullopt},
      {kInf, nullopt},
      {-kInf, nullopt},
      {std::nan(""), nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ExactInt32(c.value), c.row);
  }
}

TEST(DataRowsTest, CutsCellsAtSharedColumnExtents) {
  struct Case {
    string name;
    string text;
    Lines columns;
    std::vector<ExpectedRow> rows;
  };
  // The first header line names the columns, and each later line is cut by position, not by
  // blanks. That lets "Westholme Down" and "New  Pellham" keep their inner blanks, and in "  3
  // 4  " the middle cell comes out empty. Text past the last name joins the last column, a
  // trailing CR is dropped and a TAB inside a value stays.
  const Case cases[] = {
      {"engine layout, numbers right-aligned",
       "\n    hhid   region    income  \n       1    North   2410.50  \n"
       "       3     East         .  \n",
       {"hhid", "region", "income"},
       {{1, {"1", "North", "2410.50"}}, {2, {"3", "East", "."}}}},
      {"one and two inner blanks, right-aligned",
       "  hhid             town  \n     5   Westholme Down  \n"
       "     6     New  Pellham  \n",
       {"hhid", "town"},
       {{1, {"5", "Westholme Down"}}, {2, {"6", "New  Pellham"}}}},
      // Alone in its window, the blank of a value is blank in every line.
      {"inner blank in every line",
       "  hhid             town  \n     5   Westholme Down  \n",
       {"hhid", "town"},
       {{1, {"5", "Westholme Down"}}}},
      {"left-aligned string column",
       "  street             hhid  \n  3  Church Street      2  \n"
       "  1  The  Green         5  \n",
       {"street", "hhid"},
       {{1, {"3  Church Street", "2"}}, {2, {"1  The  Green", "5"}}}},
      {"left-aligned beside right-aligned strings",
       "  name           town  \n  Ann  Lee   New York  \n  Bo              Ayr  \n",
       {"name", "town"},
       {{1, {"Ann  Lee", "New York"}}, {2, {"Bo", "Ayr"}}}},
      {"empty string cell keeps its place",
       "  a      s   b  \n  1   x  y   2  \n  3          4  \n",
       {"a", "s", "b"},
       {{1, {"1", "x  y", "2"}}, {2, {"3", "", "4"}}}},
      {"text past the last name belongs to the last column",
       "a\n.\n.5 x\n",
       {"a"},
       {{1, {"."}}, {2, {".5 x"}}}},
      {"lines without trailing padding",
       "  hhid             town\n     5   Westholme Down\n",
       {"hhid", "town"},
       {{1, {"5", "Westholme Down"}}}},
      {"CRLF lines", "a b\r\n1 2\r\n", {"a", "b"}, {{1, {"1", "2"}}}},
      {"value with a TAB",
       "  a     b  \n  1   x\ty  \n",
       {"a", "b"},
       {{1, {"1", "x\ty"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Row numbers start at the given first row, 1 here, and rise by one for each data row.
    ExpectRows(ParseDataRows(c.text, 1), c.columns, c.rows);
  }
}

TEST(DataRowsTest, JoinsAValuePrintedWithLineBreaks) {
  // Every line of the engine's table is as long as its header; a value with
  // a line break comes out as pieces that add up to that length.
  struct Case {
    string name;
    string text;
    std::vector<ExpectedRow> rows;
  };
  // The header "  hhid        town  " is 20 bytes; "     3   Aber" (13) plus the break plus "dale
  // " (6) is also 20, so the two lines join into "Aber\ndale". In the last case "     1   Ayr"
  // (12) plus the next line (20) plus the break is 33, not 20, so no join happens. A joined piece
  // starting ". " is kept, not skipped as an echo.
  const Case cases[] = {
      {"one break",
       "  hhid        town  \n     1    Marrowby  \n     3   Aber\ndale  \n"
       "     4       Ashby  \n",
       {{1, {"1", "Marrowby"}}, {2, {"3", "Aber\ndale"}}, {3, {"4", "Ashby"}}}},
      {"two breaks and an empty piece",
       "  hhid        town  \n     1    ab\n\ncdef  \n     2    Marrowby  \n",
       {{1, {"1", "ab\n\ncdef"}}, {2, {"2", "Marrowby"}}}},
      {"piece that looks like an echo",
       "  hhid        town  \n     1   ab\n. cdef  \n     2    Marrowby  \n",
       {{1, {"1", "ab\n. cdef"}}, {2, {"2", "Marrowby"}}}},
      {"break at the end of a value",
       "  hhid   town  \n     1   Ayr\n  \n     2    Ely  \n",
       {{1, {"1", "Ayr\n"}}, {2, {"2", "Ely"}}}},
      // Short lines that do not add up to a row stay rows of their own.
      {"short line that does not add up",
       "  hhid        town  \n     1   Ayr\n     2    Marrowby  \n",
       {{1, {"1", "Ayr"}}, {2, {"2", "Marrowby"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case shares the header hhid, town, so only the rows differ.
    ExpectRows(ParseDataRows(c.text, 1), {"hhid", "town"}, c.rows);
  }
}

TEST(DataRowsTest, HeaderRowNumbersAndTokensWhenLinesDoNotLineUp) {
  struct Case {
    string name;
    string text;
    int32_t first_row;
    Lines columns;
    std::vector<ExpectedRow> rows;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // When lines do not line up with the header, cells are whitespace tokens in order: extras are
  // dropped and short rows are not filled. Echo lines and blank lines are skipped and take no row
  // number. A first byte that is not an ASCII letter or underscore gives no columns, and every
  // line becomes an empty row that still takes a number, so first_row 3 yields rows 3 and 4.
  const Case cases[] = {
      {"empty", "", 1, {}, {}},
      {"echo lines skipped",
       ". list a b\n\n    a   b  \n    1   2\n. more\n    3   4\n",
       1,
       {"a", "b"},
       {{1, {"1", "2"}}, {2, {"3", "4"}}}},
      {"blank line does not decide header",
       "   \t \n_x y\n1 2\n",
       5,
       {"_x", "y"},
       {{5, {"1", "2"}}}},
      // "1 2 3" bridges the gap between the two names.
      {"extra tokens dropped, short rows not filled",
       "a b\n1 2 3\n1\n12 3\n",
       1,
       {"a", "b"},
       {{1, {"1", "2"}}, {2, {"1"}}, {3, {"12", "3"}}}},
      {"tabs separate", "a\tb\n1\t\t2\n", 1, {"a", "b"}, {{1, {"1", "2"}}}},
      {"digit first gives no header", "1 2\nx y\n", 3, {}, {{3, {}}, {4, {}}}},
      {"non-ASCII first byte is no letter",
       "\xC3\xA9t\xC3\xA9 a\n1 2\n",
       1,
       {},
       {{1, {}}, {2, {}}}},
      {"row numbers past 32 bits",
       "a\n1\n2\n",
       kMax,
       {"a"},
       {{kMax, {"1"}}, {int64_t{kMax} + 1, {"2"}}}},
      {"negative first row", "a\n1\n2\n", -1, {"a"}, {{-1, {"1"}}, {0, {"2"}}}},
      {"string with a space across two names",
       "a b\nNew York 3\n",
       1,
       {"a", "b"},
       {{1, {"New", "York"}}}},
      // Text past the last column, which is not left-aligned: the cells
      // would run two values together and leave one empty.
      {"text past a column that is not left-aligned",
       "  a  b  c\n   .   8.5    zed\n",
       1,
       {"a", "b", "c"},
       {{1, {".", "8.5", "zed"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRows(ParseDataRows(c.text, c.first_row), c.columns, c.rows);
  }
}

TEST(DataRowsTest, FixtureParses) {
  // The fixture exercises inner double blanks, an empty last cell, a missing value "." and a comma
  // inside a value in one table.
  DataRows parsed = ParseDataRows(ReadFixture("list.txt"), 1);
  ExpectRows(
      parsed,
      {"hhid", "region", "income", "size", "owner", "head_age", "town",
       "street"},
      {{1, {"1", "North", "2410.50", "4", "Yes", "38", "Aberdale",
            "12 Mill Lane"}},
       {2, {"2", "South", "1830.00", "2", "No", "61", "Westholme Down",
            "3  Church Street"}},
       {3, {"3", "East", ".", "5", ".", "44", "New  Pellham", ""}},
       {4, {"4", "West", "3120.75", "3", "Yes", "29", "Aberdale",
            "Flat 2, 7 Quay Road"}},
       {5, {"5", "North", "980.25", "1", "No", "72", "Dunmallow",
            "1  The  Green"}}});
}

// --- getSummary -------------------------------------------------------------

TEST(SummaryTest, NumbersFollowStrtodGrammar) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    string token;
    double value;
  };
  // Numbers follow strtod: leading whitespace is skipped, trailing junk is ignored, and hex and
  // inf are read. A token with no number gives 0, and so does an out-of-range one such as 1e999,
  // rather than infinity. "1\t2" gives 1 because the TAB ends the number.
  const Case cases[] = {
      {"120", 120},    {"-2.5", -2.5}, {"1e3", 1000}, {"1,234", 1234},
      {"2.5abc", 2.5}, {"0x10", 16},   {"inf", kInf}, {"-Infinity", -kInf},
      {".", 0},        {"abc", 0},     {"", 0},       {"1e999", 0},
      {"-1e999", 0},   {"1\t2", 1},    {"\t7", 7},    {"1e", 1},
      {".5", 0.5},     {"+.5e1", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    EXPECT_EQ(ParseSummaryNumber(c.token), c.value);
  }
  // NaN never compares equal, so it is checked with isnan instead of in the table.
  EXPECT_TRUE(std::isnan(ParseSummaryNumber("nan")));
}

TEST(SummaryTest, ThousandsSeparatorsReadWhole) {
  struct Case {
    string token;
    double value;
  };
  // Commas are removed only when the number is a 1-3 digit lead followed by groups of exactly
  // three digits: "1,000e3" becomes 1000e3, which is 1e6. Any other comma pattern falls back to
  // strtod, which stops at the first comma, so "1,234,56" gives 1. The exact comparisons on the
  // long decimals show the digits reach strtod unchanged.
  const Case cases[] = {
      {"1,250,000", 1250000},
      {"999", 999},
      {"-12,345.5", -12345.5},
      {"+1,000", 1000},
      {"1,000e3", 1e6},
      {"2,147,483,648", 2147483648.0},  // counts are doubles, not 32-bit
      // Not thousands groups: strtod stops at the comma as before.
      {"1,2345", 1},
      {"1,23", 1},
      {"1234,567", 1234},
      {"1,234,56", 1},
      {",123", 0},
      {"1,,234", 1},
      {"1,", 1},
      // Full precision where the engine prints it.
      {"6165.256756756757", 6165.256756756757},
      {".2933891231947529", 0.2933891231947529},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(ParseSummaryNumber(c.token), c.value);
  }
}

TEST(SummaryTest, ParsesTableAfterHeading) {
  // A field the engine left blank.
  constexpr double B = -1e300;
  struct Row {
    string name;
    double obs, mean, std_dev, min, max;
  };
  struct Case {
    string name;
    string text;
    std::vector<Row> rows;
  };
  // Nothing counts until a heading line starting with "Variable" and followed by more text. After
  // it, lines without a bar, rule lines and repeated headings are skipped. The name is the trimmed
  // text before the first bar, and the rest is split at spaces only, filling obs, mean, std_dev,
  // min and max in turn; missing fields stay empty and extra ones are dropped. In " a | b | 3",
  // "b" and "|" each read as 0, then 3.
  const Case cases[] = {
      {"no heading", "x | 1 2 3 4 5\n", {}},
      {"lines before heading ignored",
       "a | 9\nVariable | Obs Mean\nx | 1 2 3 4 5\n",
       {{"x", 1, 2, 3, 4, 5}}},
      {"Variable alone is no heading", "Variable\nx | 1\n", {}},
      {"rule lines skipped",
       "Variable | Obs\n-----+----\n=== | 1\n+ | 2\ny | 3\n",
       {{"y", 3, B, B, B, B}}},
      {"second heading skipped, parse goes on",
       "Variable|Obs\na | 1\n    Variable | Obs\nb | 2\n",
       {{"a", 1, B, B, B, B}, {"b", 2, B, B, B, B}}},
      {"bar with nothing after", "Variable Obs\nx |\n", {{"x", B, B, B, B, B}}},
      {"three numbers, the rest left blank", "Variable Obs\nx | 1 2 3\n", {{"x", 1, 2, 3, B, B}}},
      {"string variable: a count and blanks", "Variable Obs\ntown |          0\n",
       {{"town", 0, B, B, B, B}}},
      {"seven numbers",
       "Variable Obs\nx | 1 2 3 4 5 6 7\n",
       {{"x", 1, 2, 3, 4, 5}}},
      {"lone period keeps positions",
       "Variable Obs\nx | 1 . 3\n",
       {{"x", 1, 0, 3, B, B}}},
      {"separator, range and trailing junk",
       "Variable Obs\nx | 1,234 1e999 2.5abc 0x10 -1\n",
       {{"x", 1234, 0, 2.5, 16, -1}}},
      {"TAB joins two numbers",
       "Variable Obs\nx | 1\t2 3\n",
       {{"x", 1, 3, B, B, B}}},
      {"line without bar skipped",
       "Variable Obs\nno bar 1 2\nx | 4\n",
       {{"x", 4, B, B, B, B}}},
      {"empty name", "Variable Obs\n| 1 2\n", {{"", 1, 2, B, B, B}}},
      {"name cut at first bar",
       "Variable Obs\n a | b | 3\n",
       {{"a", 0, 0, 3, B, B}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SummaryRow> rows = ParseSummary(c.text);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].name, c.rows[i].name);
      // value_or(B) folds an empty field into the sentinel, so one comparison checks both presence
      // and value; -1e300 is far from every value the cases expect.
      EXPECT_EQ(rows[i].obs.value_or(B), c.rows[i].obs);
      EXPECT_EQ(rows[i].mean.value_or(B), c.rows[i].mean);
      EXPECT_EQ(rows[i].std_dev.value_or(B), c.rows[i].std_dev);
      EXPECT_EQ(rows[i].min.value_or(B), c.rows[i].min);
      EXPECT_EQ(rows[i].max.value_or(B), c.rows[i].max);
    }
  }
}

TEST(SummaryTest, InfinityAndNanPassThrough) {
  // inf and nan are kept as the values strtod gives, not turned into empty fields.
  std::vector<SummaryRow> rows = ParseSummary("Variable Obs\nx | inf nan\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::isinf(*rows[0].obs));
  EXPECT_TRUE(std::isnan(*rows[0].mean));
}

TEST(SummaryTest, FixtureParses) {
  std::vector<SummaryRow> rows = ParseSummary(ReadFixture("summarize.txt"));
  // In the fixture, the string variable town has a count of 0 and empty statistics. Income is
  // compared with EXPECT_DOUBLE_EQ, which allows a few units in the last place, while rows[4].mean
  // must match exactly.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].name, "hhid");
  EXPECT_EQ(rows[0].obs, 1250000);
  EXPECT_EQ(rows[0].max, 1250000);
  EXPECT_EQ(rows[4].obs, 999);
  EXPECT_EQ(rows[4].mean, 0.4994995);
  EXPECT_EQ(rows[2].name, "income");
  EXPECT_EQ(rows[2].obs, 1187500);
  EXPECT_DOUBLE_EQ(*rows[2].mean, 2514.331);
  EXPECT_DOUBLE_EQ(*rows[2].std_dev, 803.2071);
  EXPECT_DOUBLE_EQ(*rows[2].min, 812.25);
  EXPECT_DOUBLE_EQ(*rows[2].max, 4980.5);
  EXPECT_EQ(rows[6].name, "town");
  EXPECT_EQ(rows[6].obs, 0);
  EXPECT_FALSE(rows[6].mean.has_value());
  EXPECT_FALSE(rows[6].max.has_value());
}

}  // namespace
}  // namespace tarnwell
