* A first project on the bundled household survey: what goes with a
* household's monthly income, and who earns more than the median?
* Run it with:  npx tarnwell --echo examples/first-project.do
use households, clear
describe, short
summarize income size head_age

* Income by region, household size and the head's age. The spread of income
* need not be the same everywhere, so the standard errors are robust ones.
regress income i.region size head_age, vce(robust)
* Do the regions differ at all? South, East and West against North, jointly.
test 2.region 3.region 4.region
* Is one more member worth as much as ten more years of the head's age?
test size = 10*head_age
lincom size - 10*head_age
predict double income_hat if e(sample)
predict double income_res if e(sample), residuals
summarize income_hat income_res
estimates store income_model

* Larger households (three or more members) against smaller ones.
generate byte large = size >= 3
label define largelbl 0 "Small" 1 "Large"
label values large largelbl
ttest income, by(large)
ttest income, by(large) unequal

* Who earns more than the median?
summarize income, detail
generate byte high = income > r(p50) if income < .
logit high size head_age i.region
logit high size head_age i.region, or nolog
predict double p_high
summarize p_high
probit high size head_age, nolog
tabulate region high, chi2 row
oneway income region, tabulate

* The income model again, as it was stored.
estimates restore income_model
display "R-squared of the income model: " %6.4f e(r2)
