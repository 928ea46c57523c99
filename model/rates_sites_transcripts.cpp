// States 1-16 and 74-83: the binding sites, the transcripts and their constitutive copies,
// and the Rv monomers and dimers.
#include "model/layout.hpp"
#include "model/rate_groups.hpp"

namespace kelvor::model {

// Each site fraction rises by binding at its free fraction and falls by release. The
// regulated transcripts are made at their rates times powers of the free fractions (light
// adds to MnPo and MnPt), pass to the cytoplasm at tmc and are lost there. Two Rv monomers
// make one dimer, hence the factors 2.
void siteTranscriptRvRates(const double* y, const double* p, double light, double Rn,
                           double* dydt) {
  const double G = y[state::G];
  const double GRv = y[state::GRv];
  const double MnRo = y[state::MnRo];
  const double McRo = y[state::McRo];
  const double MnRt = y[state::MnRt];
  const double McRt = y[state::McRt];
  const double MnPo = y[state::MnPo];
  const double McPo = y[state::McPo];
  const double MnPt = y[state::MnPt];
  const double McPt = y[state::McPt];
  const double MnRv = y[state::MnRv];
  const double McRv = y[state::McRv];
  const double Rv = y[state::Rv];
  const double Rvn = y[state::Rvn];
  const double RvRv = y[state::RvRv];
  const double RvnRvn = y[state::RvnRvn];
  const double McRvox = y[state::McRvox];
  const double tlrv = p[param::tlrv];
  const double nl = p[param::nl];
  const double ne = p[param::ne];
  const double bin = p[param::bin];
  const double unbin = p[param::unbin];
  const double trPo = p[param::trPo];
  const double trPt = p[param::trPt];
  const double trRo = p[param::trRo];
  const double trRt = p[param::trRt];
  const double trRv = p[param::trRv];
  const double tmc = p[param::tmc];
  const double arv = p[param::arv];
  const double drv = p[param::drv];
  const double binRv = p[param::binRv];
  const double unbinRv = p[param::unbinRv];
  const double uRv = p[param::uRv];
  const double umPo = p[param::umPo];
  const double umPt = p[param::umPt];
  const double umR = p[param::umR];
  const double umRv = p[param::umRv];
  const double Nf = p[param::Nf];
  const double tlrvox = p[param::tlrvox];

  dydt[state::G] = bin * Rn * (1 - G) - unbin * G;
  dydt[state::GRv] = binRv * RvnRvn * (1 - GRv) - unbinRv * GRv;
  dydt[state::MnRo] = trRo * (1 - G) * cube(1 - GRv) - tmc * MnRo;
  dydt[state::McRo] = tmc * MnRo - umR * McRo;
  dydt[state::MnRt] = trRt * (1 - G) - tmc * MnRt;
  dydt[state::McRt] = tmc * MnRt - umR * McRt;
  dydt[state::MnPo] = trPo * pow5(1 - G) + light - tmc * MnPo;
  dydt[state::McPo] = tmc * MnPo - umPo * McPo;
  dydt[state::MnPt] = trPt * pow5(1 - G) + light - tmc * MnPt;
  dydt[state::McPt] = tmc * MnPt - umPt * McPt;
  dydt[state::MnRv] = trRv * cube(1 - G) - tmc * MnRv;
  dydt[state::McRv] = tmc * MnRv - umRv * McRv;
  dydt[state::Rv] = tlrv * McRv + tlrvox * McRvox - 2 * arv * Rv * Rv + 2 * drv * RvRv - nl * Rv
      + ne * Rvn - uRv * Rv;
  dydt[state::Rvn] = -2 * Nf * arv * Rvn * Rvn + 2 * drv * RvnRvn + nl * Rv - ne * Rvn - uRv * Rvn;
  dydt[state::RvRv] = arv * Rv * Rv - drv * RvRv - nl * RvRv + ne * RvnRvn - 2 * uRv * RvRv;
  dydt[state::RvnRvn] = Nf * arv * Rvn * Rvn - drv * RvnRvn + nl * RvRv - ne * RvnRvn
      - 2 * uRv * RvnRvn;
}

// The constitutive copies are made at constant rates, independent of the sites.
void constitutiveCopyRates(const double* y, const double* p, double* dydt) {
  const double MnPoox = y[state::MnPoox];
  const double MnPtox = y[state::MnPtox];
  const double MnRoox = y[state::MnRoox];
  const double MnRtox = y[state::MnRtox];
  const double MnRvox = y[state::MnRvox];
  const double McPoox = y[state::McPoox];
  const double McPtox = y[state::McPtox];
  const double McRoox = y[state::McRoox];
  const double McRtox = y[state::McRtox];
  const double McRvox = y[state::McRvox];
  const double tmc = p[param::tmc];
  const double umPo = p[param::umPo];
  const double umPt = p[param::umPt];
  const double umR = p[param::umR];
  const double umRv = p[param::umRv];
  const double trPoox = p[param::trPoox];
  const double trPtox = p[param::trPtox];
  const double trRoox = p[param::trRoox];
  const double trRtox = p[param::trRtox];
  const double trRvox = p[param::trRvox];

  dydt[state::MnPoox] = trPoox - tmc * MnPoox;
  dydt[state::MnPtox] = trPtox - tmc * MnPtox;
  dydt[state::MnRoox] = trRoox - tmc * MnRoox;
  dydt[state::MnRtox] = trRtox - tmc * MnRtox;
  dydt[state::MnRvox] = trRvox - tmc * MnRvox;
  dydt[state::McPoox] = tmc * MnPoox - umPo * McPoox;
  dydt[state::McPtox] = tmc * MnPtox - umPt * McPtox;
  dydt[state::McRoox] = tmc * MnRoox - umR * McRoox;
  dydt[state::McRtox] = tmc * MnRtox - umR * McRtox;
  dydt[state::McRvox] = tmc * MnRvox - umRv * McRvox;
}

}  // namespace kelvor::model
