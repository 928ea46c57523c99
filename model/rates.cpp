#include "model/rates.hpp"

#include "model/rate_groups.hpp"

namespace kelvor::model {

// The 27 C-holding states, summed left to right in this order: a different order would
// round differently.
double freeC(const double* y, const double* p) {
  const double bound = y[state::PoC] + y[state::PtC] + y[state::PopC] + y[state::PtpC]
      + y[state::PoppC] + y[state::PtppC] + y[state::PopCRo] + y[state::PopCRt] + y[state::PtpCRo]
      + y[state::PtpCRt] + y[state::PoppCRo] + y[state::PoppCRt] + y[state::PtppCRo]
      + y[state::PtppCRt] + y[state::PonpCn] + y[state::PtnpCn] + y[state::PonppCn]
      + y[state::PtnppCn] + y[state::PonpCnRon] + y[state::PonpCnRtn] + y[state::PtnpCnRon]
      + y[state::PtnpCnRtn] + y[state::PonppCnRon] + y[state::PonppCnRtn] + y[state::PtnppCnRon]
      + y[state::PtnppCnRtn] + y[state::Cn];
  return p[param::Ct] - bound;
}

// The 18 nuclear states holding Ro or Rt, summed left to right in this order.
double nuclearR(const double* y) {
  return y[state::Ron] + y[state::PonpRon] + y[state::PonppRon] + y[state::PonpCnRon]
      + y[state::PonppCnRon] + y[state::PtnpRon] + y[state::PtnppRon] + y[state::PtnpCnRon]
      + y[state::PtnppCnRon] + y[state::Rtn] + y[state::PonpRtn] + y[state::PonppRtn]
      + y[state::PonpCnRtn] + y[state::PonppCnRtn] + y[state::PtnpRtn] + y[state::PtnppRtn]
      + y[state::PtnpCnRtn] + y[state::PtnppCnRtn];
}

// Both derived quantities once per evaluation, then every element of dydt in index order.
void rates(const double* y, const double* p, double light, double* dydt) {
  const double C = freeC(y, p);
  const double Rn = nuclearR(y);
  siteTranscriptRvRates(y, p, light, Rn, dydt);
  cytoplasmRates(y, p, C, dydt);
  nucleusRates(y, p, dydt);
  constitutiveCopyRates(y, p, dydt);
}

}  // namespace kelvor::model
