// States 17-46: the cytoplasmic Po and Pt forms, their complexes with C, Ro and Rt, and
// free Ro and Rt.
#include "model/layout.hpp"
#include "model/rate_groups.hpp"
#include "model/rate_scalars.hpp"

namespace kelvor::model {

// C is the derived free cytoplasmic C, so binding and release move no C state here. The
// free-partner expressions (Ro, Rt) multiply by the partner before the form it binds;
// every expression keeps its own order.
template <class T, class P>
void cytoplasmRates(const T* y, const P* p, T C, T* dydt) {
  // The states are copied to locals first, so the equations below read as plain sums of fluxes. A
  // binding, release, conversion or transport flux that leaves one form must reappear with the
  // opposite sign in the form it makes; only synthesis and loss terms stand alone.
  const T McRo = y[state::McRo];
  const T McRt = y[state::McRt];
  const T McPo = y[state::McPo];
  const T McPt = y[state::McPt];
  const T Po = y[state::Po];
  const T Pt = y[state::Pt];
  const T PoC = y[state::PoC];
  const T PtC = y[state::PtC];
  const T PopC = y[state::PopC];
  const T PtpC = y[state::PtpC];
  const T Pop = y[state::Pop];
  const T Ptp = y[state::Ptp];
  const T PoppC = y[state::PoppC];
  const T PtppC = y[state::PtppC];
  const T PopRo = y[state::PopRo];
  const T PtpRo = y[state::PtpRo];
  const T PopRt = y[state::PopRt];
  const T PtpRt = y[state::PtpRt];
  const T PoppRo = y[state::PoppRo];
  const T PoppRt = y[state::PoppRt];
  const T PtppRo = y[state::PtppRo];
  const T PtppRt = y[state::PtppRt];
  const T Popp = y[state::Popp];
  const T Ptpp = y[state::Ptpp];
  const T PopCRo = y[state::PopCRo];
  const T PtpCRo = y[state::PtpCRo];
  const T PopCRt = y[state::PopCRt];
  const T PtpCRt = y[state::PtpCRt];
  const T PoppCRo = y[state::PoppCRo];
  const T PtppCRo = y[state::PtppCRo];
  const T PoppCRt = y[state::PoppCRt];
  const T PtppCRt = y[state::PtppCRt];
  const T Ro = y[state::Ro];
  const T Rt = y[state::Rt];
  // Nuclear forms enter this group only through their export at ne. The matching -ne terms are in
  // nucleusRates, so a change on one side needs the same change on the other, or material appears
  // or vanishes in transit.
  const T PonpCn = y[state::PonpCn];
  const T PtnpCn = y[state::PtnpCn];
  const T Ponp = y[state::Ponp];
  const T Ptnp = y[state::Ptnp];
  const T PonppCn = y[state::PonppCn];
  const T PtnppCn = y[state::PtnppCn];
  const T PonpRon = y[state::PonpRon];
  const T PtnpRon = y[state::PtnpRon];
  const T PonpRtn = y[state::PonpRtn];
  const T PtnpRtn = y[state::PtnpRtn];
  const T PonppRon = y[state::PonppRon];
  const T PtnppRon = y[state::PtnppRon];
  const T PonppRtn = y[state::PonppRtn];
  const T PtnppRtn = y[state::PtnppRtn];
  const T Ponpp = y[state::Ponpp];
  const T Ptnpp = y[state::Ptnpp];
  const T PonpCnRon = y[state::PonpCnRon];
  const T PtnpCnRon = y[state::PtnpCnRon];
  const T PonpCnRtn = y[state::PonpCnRtn];
  const T PtnpCnRtn = y[state::PtnpCnRtn];
  const T PonppCnRon = y[state::PonppCnRon];
  const T PtnppCnRon = y[state::PtnppCnRon];
  const T PonppCnRtn = y[state::PonppCnRtn];
  const T PtnppCnRtn = y[state::PtnppCnRtn];
  // The constitutive transcripts are a second source of the same Po, Pt, Ro and Rt, with rate
  // constants of their own: tlpoox at zero removes that source of Po and leaves tlp * McPo as it
  // is.
  const T McPoox = y[state::McPoox];
  const T McPtox = y[state::McPtox];
  const T McRoox = y[state::McRoox];
  const T McRtox = y[state::McRtox];
  const P tlp = p[param::tlp];
  const P tlr = p[param::tlr];
  const P up = p[param::up];
  const P upu = p[param::upu];
  const P hot = p[param::hot];
  const P uro = p[param::uro];
  const P urt = p[param::urt];
  const P ac = p[param::ac];
  const P dc = p[param::dc];
  const P ar = p[param::ar];
  const P dr = p[param::dr];
  const P nl = p[param::nl];
  const P ne = p[param::ne];
  const P hoo = p[param::hoo];
  const P hto = p[param::hto];
  const P ht = p[param::ht];
  const P tlpoox = p[param::tlpoox];
  const P tlptox = p[param::tlptox];
  const P tlroox = p[param::tlroox];
  const P tlrtox = p[param::tlrtox];

  // Binding moves ac * Po * C from Po to PoC. With ac 2, Po 3 and C 0.5 that is 3 per unit time,
  // and freeC falls by the same 3 because PoC is in its sum. Synthesis does not use up the
  // transcript, so McPo's equation has no matching term.
  dydt[state::Po] = tlp * McPo + tlpoox * McPoox - ac * Po * C + dc * PoC - upu * Po;
  dydt[state::Pt] = tlp * McPt + tlptox * McPtox - ac * Pt * C + dc * PtC - upu * Pt;
  // Only the form bound to C converts, at hoo here and at hot for PtC; free Po and Pt have no such
  // term. The loss upu * PoC needs no return term for C, since a smaller PoC makes freeC larger by
  // itself.
  dydt[state::PoC] = ac * Po * C - dc * PoC - hoo * PoC - upu * PoC;
  dydt[state::PtC] = ac * Pt * C - dc * PtC - hot * PtC - upu * PtC;
  // The inflow hoo * PoC balances the outflow in PoC's equation. Conversion at hto feeds PoppC,
  // import at nl feeds PonpCn, and up is a true loss that has no counterpart elsewhere.
  dydt[state::PopC] = hoo * PoC + ac * Pop * C - dc * PopC - up * PopC - hto * PopC - nl * PopC
      + ne * PonpCn - ar * PopC * Ro + dr * PopCRo - ar * PopC * Rt + dr * PopCRt;
  // The Pt forms follow the same scheme as the Po forms, but their second conversion runs at ht,
  // not hto. The two constants must not be mixed between the families.
  dydt[state::PtpC] = hot * PtC + ac * Ptp * C - dc * PtpC - up * PtpC - ht * PtpC - nl * PtpC
      + ne * PtnpCn - ar * PtpC * Ro + dr * PtpCRo - ar * PtpC * Rt + dr * PtpCRt;
  // No conversion makes Pop directly: it comes from complexes that let go of C, Ro or Rt, and from
  // export of Ponp.
  dydt[state::Pop] = -ac * Pop * C + dc * PopC - up * Pop - ar * Pop * Ro + dr * PopRo
      - ar * Pop * Rt + dr * PopRt - nl * Pop + ne * Ponp;
  dydt[state::Ptp] = -ac * Ptp * C + dc * PtpC - up * Ptp - ar * Ptp * Ro + dr * PtpRo
      - ar * Ptp * Rt + dr * PtpRt - nl * Ptp + ne * Ptnp;
  // The pp forms have an inflow from the nucleus at ne but no nl term, so they can leave the
  // nucleus and not enter it. Adding import here would need a source in the nuclear equations too.
  dydt[state::PoppC] = hto * PopC - up * PoppC + ac * Popp * C - dc * PoppC + ne * PonppCn
      - ar * PoppC * Ro + dr * PoppCRo - ar * PoppC * Rt + dr * PoppCRt;
  dydt[state::PtppC] = ht * PtpC - up * PtppC + ac * Ptpp * C - dc * PtppC + ne * PtnppCn
      - ar * PtppC * Ro + dr * PtppCRo - ar * PtppC * Rt + dr * PtppCRt;
  // Complexes with Ro or Rt carry no up term: while bound, the Po or Pt form is not lost and must
  // first release its partner.
  dydt[state::PopRo] = ar * Pop * Ro - dr * PopRo - ac * PopRo * C + dc * PopCRo - nl * PopRo
      + ne * PonpRon;
  dydt[state::PtpRo] = ar * Ptp * Ro - dr * PtpRo - ac * PtpRo * C + dc * PtpCRo - nl * PtpRo
      + ne * PtnpRon;
  dydt[state::PopRt] = ar * Pop * Rt - dr * PopRt - ac * PopRt * C + dc * PopCRt - nl * PopRt
      + ne * PonpRtn;
  dydt[state::PtpRt] = ar * Ptp * Rt - dr * PtpRt - ac * PtpRt * C + dc * PtpCRt - nl * PtpRt
      + ne * PtnpRtn;
  // No hto term feeds PoppRo from PopRo, because conversion needs C in the complex.
  dydt[state::PoppRo] = ar * Popp * Ro - dr * PoppRo - ac * PoppRo * C + dc * PoppCRo
      + ne * PonppRon;
  dydt[state::PoppRt] = ar * Popp * Rt - dr * PoppRt - ac * PoppRt * C + dc * PoppCRt
      + ne * PonppRtn;
  dydt[state::PtppRo] = ar * Ptpp * Ro - dr * PtppRo - ac * PtppRo * C + dc * PtppCRo
      + ne * PtnppRon;
  dydt[state::PtppRt] = ar * Ptpp * Rt - dr * PtppRt - ac * PtppRt * C + dc * PtppCRt
      + ne * PtnppRtn;
  dydt[state::Popp] = -ac * Popp * C + dc * PoppC + ne * Ponpp - ar * Popp * Ro + dr * PoppRo
      - ar * Popp * Rt + dr * PoppRt - up * Popp;
  dydt[state::Ptpp] = -ac * Ptpp * C + dc * PtppC + ne * Ptnpp - ar * Ptpp * Ro + dr * PtppRo
      - ar * Ptpp * Rt + dr * PtppRt - up * Ptpp;
  // PopCRo is reached by two routes, Ro joining PopC or C joining PopRo, and it comes apart by
  // both, hence the two dr and dc losses.
  dydt[state::PopCRo] = ar * PopC * Ro - dr * PopCRo + ac * PopRo * C - dc * PopCRo - nl * PopCRo
      + ne * PonpCnRon - hto * PopCRo;
  dydt[state::PtpCRo] = ar * PtpC * Ro - dr * PtpCRo + ac * PtpRo * C - dc * PtpCRo - nl * PtpCRo
      + ne * PtnpCnRon - ht * PtpCRo;
  dydt[state::PopCRt] = ar * PopC * Rt - dr * PopCRt + ac * PopRt * C - dc * PopCRt - nl * PopCRt
      + ne * PonpCnRtn - hto * PopCRt;
  dydt[state::PtpCRt] = ar * PtpC * Rt - dr * PtpCRt + ac * PtpRt * C - dc * PtpCRt - nl * PtpCRt
      + ne * PtnpCnRtn - ht * PtpCRt;
  // The last term is the conversion that PopCRo loses above, with Ro staying bound throughout.
  dydt[state::PoppCRo] = ar * PoppC * Ro - dr * PoppCRo + ac * PoppRo * C - dc * PoppCRo
      + ne * PonppCnRon + hto * PopCRo;
  dydt[state::PtppCRo] = ar * PtppC * Ro - dr * PtppCRo + ac * PtppRo * C - dc * PtppCRo
      + ne * PtnppCnRon + ht * PtpCRo;
  dydt[state::PoppCRt] = ar * PoppC * Rt - dr * PoppCRt + ac * PoppRt * C - dc * PoppCRt
      + ne * PonppCnRtn + hto * PopCRt;
  dydt[state::PtppCRt] = ar * PtppC * Rt - dr * PtppCRt + ac * PtppRt * C - dc * PtppCRt
      + ne * PtnppCnRtn + ht * PtpCRt;
  // Free Ro mirrors its eight partners' equations: eight bindings out, eight releases in. There is
  // no nl or ne term, so Ro crosses the nuclear membrane only inside a complex.
  dydt[state::Ro] = -ar * Ro * Pop - ar * Ro * Popp - ar * Ro * PopC - ar * Ro * PoppC + dr * PopRo
      + dr * PoppRo + dr * PopCRo + dr * PoppCRo - ar * Ro * Ptp - ar * Ro * Ptpp - ar * Ro * PtpC
      - ar * Ro * PtppC + dr * PtpRo + dr * PtppRo + dr * PtpCRo + dr * PtppCRo + tlr * McRo
      + tlroox * McRoox - uro * Ro;
  // Rt shares ar, dr and tlr with Ro, but has its own loss constant urt.
  dydt[state::Rt] = -ar * Rt * Pop - ar * Rt * Popp - ar * Rt * PopC - ar * Rt * PoppC + dr * PopRt
      + dr * PoppRt + dr * PopCRt + dr * PoppCRt - ar * Rt * Ptp - ar * Rt * Ptpp - ar * Rt * PtpC
      - ar * Rt * PtppC + dr * PtpRt + dr * PtppRt + dr * PtpCRt + dr * PtppCRt + tlr * McRt
      + tlrtox * McRtox - urt * Rt;
}

// Compiled for each scalar of rate_scalars.hpp.
template void cytoplasmRates(const double*, const double*, double, double*);
// C has the type T, not double, because it depends on the 27 states summed in freeC. Passed as a
// double it would drop those derivatives: the row of Po has 30 possible entries, namely McPo,
// McPoox, Po and those 27.
template void cytoplasmRates(const JacobianDual*, const double*, JacobianDual, JacobianDual*);
template void cytoplasmRates(const StateDependencies*, const double*, StateDependencies, StateDependencies*);
template void cytoplasmRates(const JacobianDual*, const JacobianDual*, JacobianDual, JacobianDual*);
template void cytoplasmRates(const StateDependencies*, const StateDependencies*, StateDependencies, StateDependencies*);

}  // namespace kelvor::model
