#include "model/rates.hpp"

#include "model/rate_groups.hpp"
#include "model/rate_scalars.hpp"

namespace kelvor::model {

// The 27 C-holding states, summed left to right in this order: a different order would
// round differently.
template <class T, class P>
T freeC(const T* y, const P* p) {
  const T bound = y[state::PoC] + y[state::PtC] + y[state::PopC] + y[state::PtpC]
      + y[state::PoppC] + y[state::PtppC] + y[state::PopCRo] + y[state::PopCRt] + y[state::PtpCRo]
      + y[state::PtpCRt] + y[state::PoppCRo] + y[state::PoppCRt] + y[state::PtppCRo]
      + y[state::PtppCRt] + y[state::PonpCn] + y[state::PtnpCn] + y[state::PonppCn]
      + y[state::PtnppCn] + y[state::PonpCnRon] + y[state::PonpCnRtn] + y[state::PtnpCnRon]
      + y[state::PtnpCnRtn] + y[state::PonppCnRon] + y[state::PonppCnRtn] + y[state::PtnppCnRon]
      + y[state::PtnppCnRtn] + y[state::Cn];
  return p[param::Ct] - bound;
}

// The 18 nuclear states holding Ro or Rt, summed left to right in this order.
template <class T>
T nuclearR(const T* y) {
  return y[state::Ron] + y[state::PonpRon] + y[state::PonppRon] + y[state::PonpCnRon]
      + y[state::PonppCnRon] + y[state::PtnpRon] + y[state::PtnppRon] + y[state::PtnpCnRon]
      + y[state::PtnppCnRon] + y[state::Rtn] + y[state::PonpRtn] + y[state::PonppRtn]
      + y[state::PonpCnRtn] + y[state::PonppCnRtn] + y[state::PtnpRtn] + y[state::PtnppRtn]
      + y[state::PtnpCnRtn] + y[state::PtnppCnRtn];
}

// Both derived quantities once per evaluation, then every element of dydt in index order.
template <class T, class P>
void rates(const T* y, const P* p, P light, T* dydt) {
  const T C = freeC(y, p);
  const T Rn = nuclearR(y);
  siteTranscriptRvRates(y, p, light, Rn, dydt);
  cytoplasmRates(y, p, C, dydt);
  nucleusRates(y, p, dydt);
  constitutiveCopyRates(y, p, dydt);
}

// Compiled for each scalar of rate_scalars.hpp.
template double freeC(const double*, const double*);
template double nuclearR(const double*);
template void rates(const double*, const double*, double, double*);
template void rates(const JacobianDual*, const double*, double, JacobianDual*);
template void rates(const StateDependencies*, const double*, double, StateDependencies*);
// Parameters and light on dual numbers too: the rates' derivatives with respect to them; and on
// dependency sets: the pattern of those derivatives.
template void rates(const JacobianDual*, const JacobianDual*, JacobianDual, JacobianDual*);
template void rates(const StateDependencies*, const StateDependencies*, StateDependencies, StateDependencies*);

}  // namespace kelvor::model
