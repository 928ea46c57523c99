// States 47-73: the nuclear Po and Pt forms, their complexes with Cn, Ron and Rtn, and
// free Ron, Rtn and Cn.
#include "model/layout.hpp"
#include "model/rate_groups.hpp"
#include "model/rate_scalars.hpp"

namespace kelvor::model {

// Every association in the nucleus carries the factor Nf; free nuclear C is the state Cn,
// which also takes back the C of every lost nuclear C complex.
template <class T, class P>
void nucleusRates(const T* y, const P* p, T* dydt) {
  // These cytoplasmic forms appear only as sources at nl, balancing the outflow in cytoplasmRates.
  // The list has no pp form, as those are not imported.
  const T PopC = y[state::PopC];
  const T PtpC = y[state::PtpC];
  const T Pop = y[state::Pop];
  const T Ptp = y[state::Ptp];
  const T PopRo = y[state::PopRo];
  const T PtpRo = y[state::PtpRo];
  const T PopRt = y[state::PopRt];
  const T PtpRt = y[state::PtpRt];
  const T PopCRo = y[state::PopCRo];
  const T PtpCRo = y[state::PtpCRo];
  const T PopCRt = y[state::PopCRt];
  const T PtpCRt = y[state::PtpCRt];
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
  // Ron, Rtn and Cn are the free nuclear partners. Unlike the cytoplasmic C, Cn is a state of its
  // own and is read from y, so this function needs no derived argument.
  const T Ron = y[state::Ron];
  const T Rtn = y[state::Rtn];
  const T Cn = y[state::Cn];
  // The first conversions, hoo and hot, are absent: PoC and PtC do not enter the nucleus, so only
  // the second step, at hto or ht, happens here.
  const P up = p[param::up];
  const P uro = p[param::uro];
  const P urt = p[param::urt];
  const P ac = p[param::ac];
  const P dc = p[param::dc];
  const P ar = p[param::ar];
  const P dr = p[param::dr];
  const P nl = p[param::nl];
  const P ne = p[param::ne];
  const P hto = p[param::hto];
  const P ht = p[param::ht];
  // Nf multiplies the terms with two reacting forms and not the releases. With ac 2, Nf 10, Ponp
  // 0.1 and Cn 0.5 the binding flux is 1, where the same amounts in the cytoplasm would give 0.1.
  // A binding flux must carry Nf in the equations of both partners and of the product, or the
  // balance breaks.
  const P Nf = p[param::Nf];

  // The loss up * PonpCn removes the Po form but not its C, which comes back as a positive term in
  // Cn's equation. Conversion at hto moves the complex to PonppCn with its C still bound.
  dydt[state::PonpCn] = ac * Nf * Ponp * Cn - dc * PonpCn - hto * PonpCn + nl * PopC - ne * PonpCn
      - ar * Nf * PonpCn * Ron + dr * PonpCnRon - ar * Nf * PonpCn * Rtn + dr * PonpCnRtn
      - up * PonpCn;
  dydt[state::PtnpCn] = ac * Nf * Ptnp * Cn - dc * PtnpCn - ht * PtnpCn + nl * PtpC - ne * PtnpCn
      - ar * Nf * PtnpCn * Ron + dr * PtnpCnRon - ar * Nf * PtnpCn * Rtn + dr * PtnpCnRtn
      - up * PtnpCn;
  // Ponp has no conversion term, since that step needs bound C, but it is lost at up like its
  // complex with Cn.
  dydt[state::Ponp] = -ac * Nf * Ponp * Cn + dc * PonpCn - ar * Nf * Ponp * Ron + dr * PonpRon
      - ar * Nf * Ponp * Rtn + dr * PonpRtn + nl * Pop - ne * Ponp - up * Ponp;
  dydt[state::Ptnp] = -ac * Nf * Ptnp * Cn + dc * PtnpCn - ar * Nf * Ptnp * Ron + dr * PtnpRon
      - ar * Nf * Ptnp * Rtn + dr * PtnpRtn + nl * Ptp - ne * Ptnp - up * Ptnp;
  // The pp complex is filled by conversion inside the nucleus and by binding of Cn to Ponpp. It
  // has no nl source, in step with the missing import term of PoppC.
  dydt[state::PonppCn] = hto * PonpCn + ac * Nf * Ponpp * Cn - dc * PonppCn - ne * PonppCn
      - ar * Nf * PonppCn * Ron + dr * PonppCnRon - ar * Nf * PonppCn * Rtn + dr * PonppCnRtn
      - up * PonppCn;
  dydt[state::PtnppCn] = ht * PtnpCn + ac * Nf * Ptnpp * Cn - dc * PtnppCn - ne * PtnppCn
      - ar * Nf * PtnppCn * Ron + dr * PtnppCnRon - ar * Nf * PtnppCn * Rtn + dr * PtnppCnRtn
      - up * PtnppCn;
  // As in the cytoplasm, complexes with Ron or Rtn have no up term; binding, release and transport
  // are their only changes, with conversion added where Cn is bound too.
  dydt[state::PonpRon] = ar * Nf * Ponp * Ron - dr * PonpRon - ac * Nf * PonpRon * Cn
      + dc * PonpCnRon + nl * PopRo - ne * PonpRon;
  dydt[state::PtnpRon] = ar * Nf * Ptnp * Ron - dr * PtnpRon - ac * Nf * PtnpRon * Cn
      + dc * PtnpCnRon + nl * PtpRo - ne * PtnpRon;
  dydt[state::PonpRtn] = ar * Nf * Ponp * Rtn - dr * PonpRtn - ac * Nf * PonpRtn * Cn
      + dc * PonpCnRtn + nl * PopRt - ne * PonpRtn;
  dydt[state::PtnpRtn] = ar * Nf * Ptnp * Rtn - dr * PtnpRtn - ac * Nf * PtnpRtn * Cn
      + dc * PtnpCnRtn + nl * PtpRt - ne * PtnpRtn;
  // Without a source at nl or a conversion from PonpRon, this form arises only from Ponpp binding
  // Ron or from PonppCnRon releasing Cn.
  dydt[state::PonppRon] = ar * Nf * Ponpp * Ron - dr * PonppRon - ac * Nf * PonppRon * Cn
      + dc * PonppCnRon - ne * PonppRon;
  dydt[state::PtnppRon] = ar * Nf * Ptnpp * Ron - dr * PtnppRon - ac * Nf * PtnppRon * Cn
      + dc * PtnppCnRon - ne * PtnppRon;
  dydt[state::PonppRtn] = ar * Nf * Ponpp * Rtn - dr * PonppRtn - ac * Nf * PonppRtn * Cn
      + dc * PonppCnRtn - ne * PonppRtn;
  dydt[state::PtnppRtn] = ar * Nf * Ptnpp * Rtn - dr * PtnppRtn - ac * Nf * PtnppRtn * Cn
      + dc * PtnppCnRtn - ne * PtnppRtn;
  // Export at ne is one-way here: Ponpp reaches Popp, and no term brings it back.
  dydt[state::Ponpp] = -ac * Nf * Ponpp * Cn + dc * PonppCn - ne * Ponpp - ar * Nf * Ponpp * Ron
      + dr * PonppRon - ar * Nf * Ponpp * Rtn + dr * PonppRtn - up * Ponpp;
  dydt[state::Ptnpp] = -ac * Nf * Ptnpp * Cn + dc * PtnppCn - ne * Ptnpp - ar * Nf * Ptnpp * Ron
      + dr * PtnppRon - ar * Nf * Ptnpp * Rtn + dr * PtnppRtn - up * Ptnpp;
  // Import brings PopCRo in whole, so one nl flux moves a Po form, a C and a Ro together.
  dydt[state::PonpCnRon] = ar * Nf * PonpCn * Ron - dr * PonpCnRon + ac * Nf * PonpRon * Cn
      - dc * PonpCnRon + nl * PopCRo - ne * PonpCnRon - hto * PonpCnRon;
  dydt[state::PtnpCnRon] = ar * Nf * PtnpCn * Ron - dr * PtnpCnRon + ac * Nf * PtnpRon * Cn
      - dc * PtnpCnRon + nl * PtpCRo - ne * PtnpCnRon - ht * PtnpCnRon;
  dydt[state::PonpCnRtn] = ar * Nf * PonpCn * Rtn - dr * PonpCnRtn + ac * Nf * PonpRtn * Cn
      - dc * PonpCnRtn + nl * PopCRt - ne * PonpCnRtn - hto * PonpCnRtn;
  dydt[state::PtnpCnRtn] = ar * Nf * PtnpCn * Rtn - dr * PtnpCnRtn + ac * Nf * PtnpRtn * Cn
      - dc * PtnpCnRtn + nl * PtpCRt - ne * PtnpCnRtn - ht * PtnpCnRtn;
  // The gain at hto equals the loss in PonpCnRon, so the conversion leaves the sums of nuclear C
  // and of nuclear Ro unchanged.
  dydt[state::PonppCnRon] = ar * Nf * PonppCn * Ron - dr * PonppCnRon + ac * Nf * PonppRon * Cn
      - dc * PonppCnRon - ne * PonppCnRon + hto * PonpCnRon;
  dydt[state::PtnppCnRon] = ar * Nf * PtnppCn * Ron - dr * PtnppCnRon + ac * Nf * PtnppRon * Cn
      - dc * PtnppCnRon - ne * PtnppCnRon + ht * PtnpCnRon;
  dydt[state::PonppCnRtn] = ar * Nf * PonppCn * Rtn - dr * PonppCnRtn + ac * Nf * PonppRtn * Cn
      - dc * PonppCnRtn - ne * PonppCnRtn + hto * PonpCnRtn;
  dydt[state::PtnppCnRtn] = ar * Nf * PtnppCn * Rtn - dr * PtnppCnRtn + ac * Nf * PtnppRtn * Cn
      - dc * PtnppCnRtn - ne * PtnppCnRtn + ht * PtnpCnRtn;
  // Free Ron has no synthesis and no transport: its only source is release from complexes that
  // came in or formed here. With those complexes at zero it can only fall. Binding to the site G
  // takes nothing from it, although Ron is part of the Rn that drives G.
  dydt[state::Ron] = -ar * Nf * Ron * Ponp - ar * Nf * Ron * Ponpp - ar * Nf * Ron * PonpCn
      - ar * Nf * Ron * PonppCn + dr * PonpRon + dr * PonppRon + dr * PonpCnRon + dr * PonppCnRon
      - ar * Nf * Ron * Ptnp - ar * Nf * Ron * Ptnpp - ar * Nf * Ron * PtnpCn
      - ar * Nf * Ron * PtnppCn + dr * PtnpRon + dr * PtnppRon + dr * PtnpCnRon + dr * PtnppCnRon
      - uro * Ron;
  // Rtn has the same eight partners, with urt as its loss constant.
  dydt[state::Rtn] = -ar * Nf * Rtn * Ponp - ar * Nf * Rtn * Ponpp - ar * Nf * Rtn * PonpCn
      - ar * Nf * Rtn * PonppCn + dr * PonpRtn + dr * PonppRtn + dr * PonpCnRtn + dr * PonppCnRtn
      - ar * Nf * Rtn * Ptnp - ar * Nf * Rtn * Ptnpp - ar * Nf * Rtn * PtnpCn
      - ar * Nf * Rtn * PtnppCn + dr * PtnpRtn + dr * PtnppRtn + dr * PtnpCnRtn + dr * PtnppCnRtn
      - urt * Rtn;
  // Twelve bindings out, twelve releases in, then the C of the four complexes that are lost at up.
  // With up 0.2 and PonpCn 5, PonpCn loses 1 and Cn gains 1, so freeC does not move. Without that
  // term freeC, being Ct minus the bound states, would rise by 1 and the C would jump to the
  // cytoplasm.
  dydt[state::Cn] = -ac * Nf * Cn * Ponp - ac * Nf * Cn * Ponpp - ac * Nf * Cn * PonpRon
      - ac * Nf * Cn * PonppRon + dc * PonpCn + dc * PonppCn + dc * PonpCnRon + dc * PonppCnRon
      - ac * Nf * Cn * Ptnp - ac * Nf * Cn * Ptnpp - ac * Nf * Cn * PtnpRon
      - ac * Nf * Cn * PtnppRon + dc * PtnpCn + dc * PtnppCn + dc * PtnpCnRon + dc * PtnppCnRon
      - ac * Nf * Cn * PonpRtn - ac * Nf * Cn * PonppRtn + dc * PonpCnRtn + dc * PonppCnRtn
      - ac * Nf * Cn * PtnpRtn - ac * Nf * Cn * PtnppRtn + dc * PtnpCnRtn + dc * PtnppCnRtn
      + up * PonpCn + up * PonppCn + up * PtnpCn + up * PtnppCn;
}

// Compiled for each scalar of rate_scalars.hpp.
template void nucleusRates(const double*, const double*, double*);
// With no dependence on freeC these rows stay sparse: Ponp's row has eight possible entries, for
// Ponp, Cn, PonpCn, Ron, PonpRon, Rtn, PonpRtn and Pop.
template void nucleusRates(const JacobianDual*, const double*, JacobianDual*);
template void nucleusRates(const StateDependencies*, const double*, StateDependencies*);
// Here the parameters are duals as well, so a product such as ar * Nf carries derivatives of its
// own.
template void nucleusRates(const JacobianDual*, const JacobianDual*, JacobianDual*);
template void nucleusRates(const StateDependencies*, const StateDependencies*, StateDependencies*);

}  // namespace kelvor::model
