// States 1-16 and 74-83: the binding sites, the transcripts and their constitutive copies,
// and the Rv monomers and dimers.
#include "model/layout.hpp"
#include "model/rate_groups.hpp"
#include "model/rate_scalars.hpp"

namespace kelvor::model {

// Each site fraction rises by binding at its free fraction and falls by release. The
// regulated transcripts are made at their rates times powers of the free fractions (light
// adds to MnPo and MnPt), pass to the cytoplasm at tmc and are lost there. Two Rv monomers
// make one dimer, hence the factors 2.
template <class T, class P>
void siteTranscriptRvRates(const T* y, const P* p, P light, T Rn, T* dydt) {
  // McRvox is the one state read here that constitutiveCopyRates advances; it adds a second source
  // of Rv.
  const T G = y[state::G];
  const T GRv = y[state::GRv];
  const T MnRo = y[state::MnRo];
  const T McRo = y[state::McRo];
  const T MnRt = y[state::MnRt];
  const T McRt = y[state::McRt];
  const T MnPo = y[state::MnPo];
  const T McPo = y[state::McPo];
  const T MnPt = y[state::MnPt];
  const T McPt = y[state::McPt];
  const T MnRv = y[state::MnRv];
  const T McRv = y[state::McRv];
  const T Rv = y[state::Rv];
  const T Rvn = y[state::Rvn];
  const T RvRv = y[state::RvRv];
  const T RvnRvn = y[state::RvnRvn];
  const T McRvox = y[state::McRvox];
  const P tlrv = p[param::tlrv];
  // Rv and its dimer cross the nuclear membrane at the same nl and ne as the Po and Pt forms.
  const P nl = p[param::nl];
  const P ne = p[param::ne];
  const P bin = p[param::bin];
  const P unbin = p[param::unbin];
  const P trPo = p[param::trPo];
  const P trPt = p[param::trPt];
  const P trRo = p[param::trRo];
  const P trRt = p[param::trRt];
  const P trRv = p[param::trRv];
  const P tmc = p[param::tmc];
  const P arv = p[param::arv];
  const P drv = p[param::drv];
  const P binRv = p[param::binRv];
  const P unbinRv = p[param::unbinRv];
  const P uRv = p[param::uRv];
  const P umPo = p[param::umPo];
  const P umPt = p[param::umPt];
  const P umR = p[param::umR];
  const P umRv = p[param::umRv];
  const P Nf = p[param::Nf];
  const P tlrvox = p[param::tlrvox];

  // G is a fraction: at 0 the slope is bin * Rn, at 1 it is -unbin, so with non-negative inputs
  // the exact solution stays within 0 and 1, though a solver step may overshoot. With bin * Rn 3
  // and unbin 1 it settles at 0.75.
  dydt[state::G] = bin * Rn * (1 - G) - unbin * G;
  // Only the nuclear dimer binds this site, and binding does not lower RvnRvn.
  dydt[state::GRv] = binRv * RvnRvn * (1 - GRv) - unbinRv * GRv;
  // Both sites must be free: with G and GRv at 0.5 the factor is 0.5 * 0.125, or 0.0625 of trRo.
  // MnRt below depends on G alone.
  dydt[state::MnRo] = trRo * (1 - G) * cube(1 - GRv) - tmc * MnRo;
  dydt[state::McRo] = tmc * MnRo - umR * McRo;
  dydt[state::MnRt] = trRt * (1 - G) - tmc * MnRt;
  dydt[state::McRt] = tmc * MnRt - umR * McRt;
  // The fifth power makes the response steep: G at 0.5 leaves 0.03125 of trPo. Light is added
  // outside the product, so it acts even when G is 1.
  dydt[state::MnPo] = trPo * pow5(1 - G) + light - tmc * MnPo;
  dydt[state::McPo] = tmc * MnPo - umPo * McPo;
  dydt[state::MnPt] = trPt * pow5(1 - G) + light - tmc * MnPt;
  dydt[state::McPt] = tmc * MnPt - umPt * McPt;
  dydt[state::MnRv] = trRv * cube(1 - G) - tmc * MnRv;
  dydt[state::McRv] = tmc * MnRv - umRv * McRv;
  // With arv 1 and Rv 3, Rv loses 18 while RvRv gains 9, so Rv + 2 * RvRv is kept by pairing.
  // Dropping either factor 2 would break that.
  dydt[state::Rv] = tlrv * McRv + tlrvox * McRvox - 2 * arv * Rv * Rv + 2 * drv * RvRv - nl * Rv
      + ne * Rvn - uRv * Rv;
  // Nf scales the pairing here and in RvnRvn, but not the release.
  dydt[state::Rvn] = -2 * Nf * arv * Rvn * Rvn + 2 * drv * RvnRvn + nl * Rv - ne * Rvn - uRv * Rvn;
  // A dimer is lost whole at twice uRv, and no monomer is given back.
  dydt[state::RvRv] = arv * Rv * Rv - drv * RvRv - nl * RvRv + ne * RvnRvn - 2 * uRv * RvRv;
  dydt[state::RvnRvn] = Nf * arv * Rvn * Rvn - drv * RvnRvn + nl * RvRv - ne * RvnRvn
      - 2 * uRv * RvnRvn;
}

// The constitutive copies are made at constant rates, independent of the sites.
template <class T, class P>
void constitutiveCopyRates(const T* y, const P* p, T* dydt) {
  // The five pairs below depend on no other state, so this block is linear and can be followed on
  // its own.
  const T MnPoox = y[state::MnPoox];
  const T MnPtox = y[state::MnPtox];
  const T MnRoox = y[state::MnRoox];
  const T MnRtox = y[state::MnRtox];
  const T MnRvox = y[state::MnRvox];
  const T McPoox = y[state::McPoox];
  const T McPtox = y[state::McPtox];
  const T McRoox = y[state::McRoox];
  const T McRtox = y[state::McRtox];
  const T McRvox = y[state::McRvox];
  const P tmc = p[param::tmc];
  const P umPo = p[param::umPo];
  const P umPt = p[param::umPt];
  const P umR = p[param::umR];
  const P umRv = p[param::umRv];
  const P trPoox = p[param::trPoox];
  const P trPtox = p[param::trPtox];
  const P trRoox = p[param::trRoox];
  const P trRtox = p[param::trRtox];
  const P trRvox = p[param::trRvox];

  // Each nuclear copy settles at its source over tmc: trPoox 2 and tmc 0.5 give 4.
  dydt[state::MnPoox] = trPoox - tmc * MnPoox;
  dydt[state::MnPtox] = trPtox - tmc * MnPtox;
  dydt[state::MnRoox] = trRoox - tmc * MnRoox;
  dydt[state::MnRtox] = trRtox - tmc * MnRtox;
  dydt[state::MnRvox] = trRvox - tmc * MnRvox;
  // Transfer and loss use the constants of the regulated transcripts, so changing umPo shifts McPo
  // and McPoox together.
  dydt[state::McPoox] = tmc * MnPoox - umPo * McPoox;
  dydt[state::McPtox] = tmc * MnPtox - umPt * McPtox;
  dydt[state::McRoox] = tmc * MnRoox - umR * McRoox;
  dydt[state::McRtox] = tmc * MnRtox - umR * McRtox;
  dydt[state::McRvox] = tmc * MnRvox - umRv * McRvox;
}

// Compiled for each scalar of rate_scalars.hpp.
template void siteTranscriptRvRates(const double*, const double*, double, double, double*);
// Rn is a dual because it sums 18 states, whose derivatives the row of G needs; light stays a
// double and has none.
template void siteTranscriptRvRates(const JacobianDual*, const double*, double, JacobianDual, JacobianDual*);
template void siteTranscriptRvRates(const StateDependencies*, const double*, double, StateDependencies, StateDependencies*);
template void siteTranscriptRvRates(const JacobianDual*, const JacobianDual*, JacobianDual, JacobianDual, JacobianDual*);
// Here light is a dependency set too, so it can be marked as an input of MnPo and MnPt.
template void siteTranscriptRvRates(const StateDependencies*, const StateDependencies*, StateDependencies, StateDependencies,
                                    StateDependencies*);
template void constitutiveCopyRates(const double*, const double*, double*);
template void constitutiveCopyRates(const JacobianDual*, const double*, JacobianDual*);
// The pattern has 15 entries: one for each nuclear copy, two for each cytoplasmic one.
template void constitutiveCopyRates(const StateDependencies*, const double*, StateDependencies*);
template void constitutiveCopyRates(const JacobianDual*, const JacobianDual*, JacobianDual*);
template void constitutiveCopyRates(const StateDependencies*, const StateDependencies*, StateDependencies*);

}  // namespace kelvor::model
