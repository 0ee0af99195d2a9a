* A gallery of graphs drawn from the bundled household survey: one of each
* kind the reference engine draws, each kept under its own name. Run it with
*   tarnwell examples/graphs.do
* and export any of them with `graph export FILE.svg, name(NAME)`, or run
*   node examples/gallery.js OUTDIR
* for every graph as SVG and PNG.
use households, clear

histogram income, normal name(histogram, replace) title("Monthly income") note("Bundled sample, wave 1")
histogram size, discrete frequency name(sizes, replace) xtitle("Household size")
kdensity income, normal name(density, replace)
scatter income head_age, name(scatter, replace) mcolor(navy)
line income hhid, sort name(line, replace) lcolor(maroon)
twoway (scatter income head_age) (lfit income head_age) (qfit income head_age), name(fits, replace) title("Income and age of the household head") legend(order(1 2 3) label(3 "Quadratic fit"))
twoway (connected size hhid in 1/20) (function y = 1 + sqrt(x), range(1 20)), name(overlay, replace)
graph bar (mean) income, over(region) name(bars, replace) ytitle("Mean monthly income")
graph hbar (count) hhid, over(town) name(towns, replace)
graph box income, over(region) name(boxes, replace)
scatter income head_age, by(region) name(panels, replace) subtitle("By region")
scatter income size, yscale(log) xlabel(1(1)9) ylabel(#4) name(logscale, replace)

graph dir
