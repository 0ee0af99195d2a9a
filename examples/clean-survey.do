* Cleaning a messy survey export before any analysis. survey-raw.csv keeps its
* numbers as text ("3,452.00", "n/a"), writes the interview date two ways
* (2024-03-05 and 05/03/2024), spells regions and answers inconsistently and
* codes "don't know" and "refused" as 8 and 9 on a 1-5 scale.
* Run it from this folder:  cd examples && npx tarnwell --echo clean-survey.do
import delimited using survey-raw.csv, clear
describe

* Numbers: drop the thousands separators, and let "n/a" become missing.
destring income, replace ignore(",") force
destring household_size, replace force

* Dates: read each layout with its own mask, then show them as dates.
generate interview = date(interviewed, "YMD")
replace interview = date(interviewed, "DMY") if missing(interview)
format interview %tdCCYY-NN-DD
assert !missing(interview)
drop interviewed

* Codes: one spelling per region, sex as 0/1, and employment as yes/no with
* refusals kept apart as an extended missing value.
replace region = proper(strtrim(region))
encode region, generate(region_code)
replace sex = upper(sex)
generate byte female = inlist(sex, "F", "2")
replace employed = lower(strtrim(employed))
generate byte works = cond(inlist(employed, "yes", "y"), 1, cond(employed == "no", 0, .r))
recode satisfaction (8 = .d) (9 = .r)

* Labels for the categories.
label define yesno 0 "no" 1 "yes" .r "refused"
label values female works yesno
label define satisfied 1 "very unhappy" 2 "unhappy" 3 "neutral" 4 "happy" 5 "very happy" .d "don't know" .r "refused"
label values satisfaction satisfied
label variable income "monthly income"
label variable interview "date of the interview"
drop sex employed

* What the clean data look like.
tabulate works, missing
tabulate satisfaction, missing
tabstat income household_size, statistics(n mean sd median) by(region_code)
codebook income interview satisfaction
list id region interview income in 1/5
