// The output quantities: states, reaction fluxes and rate terms of the model, chosen by
// output code. Each is computed from the same values as the rate expressions of the same
// evaluation and in the same left-to-right order.
#include "model/rate_groups.hpp"
#include "model/rates.hpp"

#include <limits>

namespace kelvor::model {
namespace {

// Returned by the default branch of each switch, so a number that no case lists shows up as NaN in
// the result instead of passing for a real value.
constexpr double notACode = std::numeric_limits<double>::quiet_NaN();
// The last code of each group of the code table.
constexpr int lastStateCode = 73;
// These limits must agree with the case labels of the functions below. If a limit moves and the
// cases do not, the codes in between reach a switch that does not list them and come out as NaN.
constexpr int lastTranscriptCode = 101;
constexpr int lastCytoplasmCode = 153;
constexpr int lastNucleusCode = 221;

// An output code is one of the whole numbers 1..numOutputCodes, held in a double (the range
// test comes first, so the conversion to int is defined; NaN fails it).
bool isOutputCode(double code) {
  // 74.0 passes; 74.5 converts to 74, which differs from it, and fails; 0 and 252 fail the range
  // test.
  return code >= 1 && code <= numOutputCodes && static_cast<int>(code) == code;
}

// The names below are references into y and p rather than copies: each case reads only
// the few values it needs, instead of loading every name before the switch.

// 74-101: the regulated transcripts and the Rv proteins.
double transcriptFlux(int code, const double* y, const double* p, double light) {
  const double& G = y[state::G];
  const double& GRv = y[state::GRv];
  const double& MnRo = y[state::MnRo];
  const double& McRo = y[state::McRo];
  const double& MnRt = y[state::MnRt];
  const double& McRt = y[state::McRt];
  const double& MnPo = y[state::MnPo];
  const double& McPo = y[state::McPo];
  const double& MnPt = y[state::MnPt];
  const double& McPt = y[state::McPt];
  const double& MnRv = y[state::MnRv];
  const double& McRv = y[state::McRv];
  const double& Rv = y[state::Rv];
  const double& Rvn = y[state::Rvn];
  const double& RvRv = y[state::RvRv];
  const double& RvnRvn = y[state::RvnRvn];
  const double& tlp = p[param::tlp];
  const double& tlr = p[param::tlr];
  const double& tlrv = p[param::tlrv];
  const double& nl = p[param::nl];
  const double& ne = p[param::ne];
  const double& trPo = p[param::trPo];
  const double& trPt = p[param::trPt];
  const double& trRo = p[param::trRo];
  const double& trRt = p[param::trRt];
  const double& trRv = p[param::trRv];
  const double& tmc = p[param::tmc];
  const double& arv = p[param::arv];
  const double& drv = p[param::drv];
  const double& uRv = p[param::uRv];
  const double& umPo = p[param::umPo];
  const double& umPt = p[param::umPt];
  const double& umR = p[param::umR];
  const double& umRv = p[param::umRv];
  const double& Nf = p[param::Nf];
  switch (code) {
    // Both G and GRv hold this production down, and either one at 1 stops it. Code 78, for the Rt
    // transcript, has no GRv factor and takes 1 - G to the first power.
    case 74: return trRo * (1 - G) * cube(1 - GRv);
    case 75: return tmc * MnRo;
    case 76: return umR * McRo;
    case 77: return tlr * McRo;
    case 78: return trRt * (1 - G);
    case 79: return tmc * MnRt;
    case 80: return umR * McRt;
    case 81: return tlr * McRt;
    // light is added after the product, so it is not scaled by trPo or by G: with G = 1 the
    // regulated part vanishes and light alone remains. Code 86 adds the same light value for Pt.
    case 82: return trPo * pow5(1 - G) + light;
    case 83: return tmc * MnPo;
    case 84: return umPo * McPo;
    case 85: return tlp * McPo;
    case 86: return trPt * pow5(1 - G) + light;
    case 87: return tmc * MnPt;
    case 88: return umPt * McPt;
    case 89: return tlp * McPt;
    case 90: return trRv * cube(1 - G);
    case 91: return tmc * MnRv;
    case 92: return umRv * McRv;
    case 93: return tlrv * McRv;
    // A net flux, association minus dissociation, negative when dissociation wins. With arv = 2,
    // Rv = 3, drv = 1 and RvRv = 4 it is 18 - 4 = 14. Regrouping it as arv * (Rv * Rv) could
    // change the last bits and break exact agreement with the rate expressions.
    case 94: return arv * Rv * Rv - drv * RvRv;
    // Net passage into the nucleus: positive while nl * Rv exceeds ne * Rvn. The other codes that
    // subtract an ne term from an nl term have the same sign convention.
    case 95: return nl * Rv - ne * Rvn;
    case 96: return uRv * Rv;
    // Nf multiplies the association of two nuclear species, here and in codes 156-215, but not the
    // dissociation, the transfers or the first-order losses. The cytoplasmic counterpart, code 94,
    // has no such factor.
    case 97: return Nf * arv * Rvn * Rvn - drv * RvnRvn;
    case 98: return uRv * Rvn;
    case 99: return nl * RvRv - ne * RvnRvn;
    // The factor 2 matches code 94, where two Rv make one RvRv. With uRv = 0.5 and RvRv = 3 the
    // term is 3, twice what a single unit at that amount would give.
    case 100: return 2 * uRv * RvRv;
    case 101: return 2 * uRv * RvnRvn;
    default: return notACode;
  }
}

// 102-153: the cytoplasmic P and R proteins.
double cytoplasmFlux(int code, const double* y, const double* p, double C) {
  const double& Po = y[state::Po];
  const double& Pt = y[state::Pt];
  const double& PoC = y[state::PoC];
  const double& PtC = y[state::PtC];
  const double& PopC = y[state::PopC];
  const double& PtpC = y[state::PtpC];
  const double& Pop = y[state::Pop];
  const double& Ptp = y[state::Ptp];
  const double& PoppC = y[state::PoppC];
  const double& PtppC = y[state::PtppC];
  const double& PopRo = y[state::PopRo];
  const double& PtpRo = y[state::PtpRo];
  const double& PopRt = y[state::PopRt];
  const double& PtpRt = y[state::PtpRt];
  const double& PoppRo = y[state::PoppRo];
  const double& PoppRt = y[state::PoppRt];
  const double& PtppRo = y[state::PtppRo];
  const double& PtppRt = y[state::PtppRt];
  const double& Popp = y[state::Popp];
  const double& Ptpp = y[state::Ptpp];
  const double& PopCRo = y[state::PopCRo];
  const double& PtpCRo = y[state::PtpCRo];
  const double& PopCRt = y[state::PopCRt];
  const double& PtpCRt = y[state::PtpCRt];
  const double& PoppCRo = y[state::PoppCRo];
  const double& PtppCRo = y[state::PtppCRo];
  const double& PoppCRt = y[state::PoppCRt];
  const double& PtppCRt = y[state::PtppCRt];
  const double& Ro = y[state::Ro];
  const double& Rt = y[state::Rt];
  const double& up = p[param::up];
  const double& upu = p[param::upu];
  const double& hot = p[param::hot];
  const double& uro = p[param::uro];
  const double& urt = p[param::urt];
  const double& ac = p[param::ac];
  const double& dc = p[param::dc];
  const double& ar = p[param::ar];
  const double& dr = p[param::dr];
  const double& hoo = p[param::hoo];
  const double& hto = p[param::hto];
  const double& ht = p[param::ht];
  switch (code) {
    // upu is the loss rate of Po, Pt, PoC and PtC (codes 102, 103, 108, 109). The loss terms of
    // the other P forms, nuclear ones included, use up.
    case 102: return upu * Po;
    case 103: return upu * Pt;
    // C is not an element of y: it is the value the caller got from freeC for the same y and p. In
    // the nucleus the partner is the state Cn, read from y directly.
    case 104: return ac * Po * C - dc * PoC;
    case 105: return ac * Pt * C - dc * PtC;
    case 106: return hoo * PoC;
    case 107: return hot * PtC;
    case 108: return upu * PoC;
    case 109: return upu * PtC;
    case 110: return ac * Pop * C - dc * PopC;
    case 111: return ac * Ptp * C - dc * PtpC;
    case 112: return up * PopC;
    case 113: return up * PtpC;
    case 114: return up * Pop;
    case 115: return up * Ptp;
    case 116: return hto * PopC;
    case 117: return ht * PtpC;
    case 118: return up * PoppC;
    case 119: return up * PtppC;
    case 120: return ac * Popp * C - dc * PoppC;
    case 121: return ac * Ptpp * C - dc * PtppC;
    case 122: return ar * Pop * Ro - dr * PopRo;
    case 123: return ar * Ptp * Ro - dr * PtpRo;
    case 124: return ar * Pop * Rt - dr * PopRt;
    case 125: return ar * Ptp * Rt - dr * PtpRt;
    // Codes 126-129 alternate Popp and Ptpp, but the states behind them do not: code 127 reads
    // PtppRo at index 32 and code 128 reads PoppRt at index 31. The order of the codes therefore
    // cannot be used to work out indices.
    case 126: return ar * Popp * Ro - dr * PoppRo;
    case 127: return ar * Ptpp * Ro - dr * PtppRo;
    case 128: return ar * Popp * Rt - dr * PoppRt;
    case 129: return ar * Ptpp * Rt - dr * PtppRt;
    case 130: return up * Popp;
    case 131: return up * Ptpp;
    // PopCRo has two binding routes with a code each: PopRo taking up C (132), or PopC taking up
    // Ro (136). Its net binding is the sum of both. The other complexes of three in codes 133-151
    // pair up in the same way.
    case 132: return ac * PopRo * C - dc * PopCRo;
    case 133: return ac * PtpRo * C - dc * PtpCRo;
    case 134: return ac * PopRt * C - dc * PopCRt;
    case 135: return ac * PtpRt * C - dc * PtpCRt;
    case 136: return ar * PopC * Ro - dr * PopCRo;
    case 137: return ar * PtpC * Ro - dr * PtpCRo;
    case 138: return ar * PopC * Rt - dr * PopCRt;
    case 139: return ar * PtpC * Rt - dr * PtpCRt;
    case 140: return hto * PopCRo;
    case 141: return ht * PtpCRo;
    case 142: return hto * PopCRt;
    case 143: return ht * PtpCRt;
    case 144: return ac * PoppRo * C - dc * PoppCRo;
    case 145: return ac * PtppRo * C - dc * PtppCRo;
    case 146: return ac * PoppRt * C - dc * PoppCRt;
    case 147: return ac * PtppRt * C - dc * PtppCRt;
    case 148: return ar * PoppC * Ro - dr * PoppCRo;
    case 149: return ar * PtppC * Ro - dr * PtppCRo;
    case 150: return ar * PoppC * Rt - dr * PoppCRt;
    case 151: return ar * PtppC * Rt - dr * PtppCRt;
    // The same two rates, uro and urt, apply to the nuclear Ron and Rtn in codes 220 and 221.
    case 152: return uro * Ro;
    case 153: return urt * Rt;
    default: return notACode;
  }
}

// 154-221: transfer between the compartments and the nuclear proteins.
double nucleusFlux(int code, const double* y, const double* p) {
  const double& PopC = y[state::PopC];
  const double& PtpC = y[state::PtpC];
  const double& Pop = y[state::Pop];
  const double& Ptp = y[state::Ptp];
  const double& PopRo = y[state::PopRo];
  const double& PtpRo = y[state::PtpRo];
  const double& PopRt = y[state::PopRt];
  const double& PtpRt = y[state::PtpRt];
  const double& PopCRo = y[state::PopCRo];
  const double& PtpCRo = y[state::PtpCRo];
  const double& PopCRt = y[state::PopCRt];
  const double& PtpCRt = y[state::PtpCRt];
  const double& PonpCn = y[state::PonpCn];
  const double& PtnpCn = y[state::PtnpCn];
  const double& Ponp = y[state::Ponp];
  const double& Ptnp = y[state::Ptnp];
  const double& PonppCn = y[state::PonppCn];
  const double& PtnppCn = y[state::PtnppCn];
  const double& PonpRon = y[state::PonpRon];
  const double& PtnpRon = y[state::PtnpRon];
  const double& PonpRtn = y[state::PonpRtn];
  const double& PtnpRtn = y[state::PtnpRtn];
  const double& PonppRon = y[state::PonppRon];
  const double& PtnppRon = y[state::PtnppRon];
  const double& PonppRtn = y[state::PonppRtn];
  const double& PtnppRtn = y[state::PtnppRtn];
  const double& Ponpp = y[state::Ponpp];
  const double& Ptnpp = y[state::Ptnpp];
  const double& PonpCnRon = y[state::PonpCnRon];
  const double& PtnpCnRon = y[state::PtnpCnRon];
  const double& PonpCnRtn = y[state::PonpCnRtn];
  const double& PtnpCnRtn = y[state::PtnpCnRtn];
  const double& PonppCnRon = y[state::PonppCnRon];
  const double& PtnppCnRon = y[state::PtnppCnRon];
  const double& PonppCnRtn = y[state::PonppCnRtn];
  const double& PtnppCnRtn = y[state::PtnppCnRtn];
  const double& Ron = y[state::Ron];
  const double& Rtn = y[state::Rtn];
  const double& Cn = y[state::Cn];
  const double& up = p[param::up];
  const double& uro = p[param::uro];
  const double& urt = p[param::urt];
  const double& ac = p[param::ac];
  const double& dc = p[param::dc];
  const double& ar = p[param::ar];
  const double& dr = p[param::dr];
  const double& nl = p[param::nl];
  const double& ne = p[param::ne];
  const double& hto = p[param::hto];
  const double& ht = p[param::ht];
  const double& Nf = p[param::Nf];
  switch (code) {
    case 154: return nl * PopC - ne * PonpCn;
    case 155: return nl * PtpC - ne * PtnpCn;
    // Here Nf follows ac, while code 97 puts it first. The order of the factors is part of the
    // result to the last bit, so it should stay as it is in each line.
    case 156: return ac * Nf * Ponp * Cn - dc * PonpCn;
    case 157: return ac * Nf * Ptnp * Cn - dc * PtnpCn;
    case 158: return up * PonpCn;
    case 159: return up * PtnpCn;
    case 160: return nl * Pop - ne * Ponp;
    case 161: return nl * Ptp - ne * Ptnp;
    case 162: return up * Ponp;
    case 163: return up * Ptnp;
    // The cytoplasmic constants hto and ht are used again in the nucleus. These steps have a
    // single reactant, so no Nf appears.
    case 164: return hto * PonpCn;
    case 165: return ht * PtnpCn;
    // A one-way term with no nl part, unlike codes 154 and 155. The other nuclear forms with pp
    // are written the same way in codes 167, 184-189 and 216-219, so these values are gross
    // passage out, not a net exchange.
    case 166: return ne * PonppCn;
    case 167: return ne * PtnppCn;
    case 168: return ac * Nf * Ponpp * Cn - dc * PonppCn;
    case 169: return ac * Nf * Ptnpp * Cn - dc * PtnppCn;
    case 170: return up * PonppCn;
    case 171: return up * PtnppCn;
    case 172: return ar * Nf * Ponp * Ron - dr * PonpRon;
    case 173: return ar * Nf * Ptnp * Ron - dr * PtnpRon;
    case 174: return ar * Nf * Ponp * Rtn - dr * PonpRtn;
    case 175: return ar * Nf * Ptnp * Rtn - dr * PtnpRtn;
    case 176: return nl * PopRo - ne * PonpRon;
    case 177: return nl * PtpRo - ne * PtnpRon;
    case 178: return nl * PopRt - ne * PonpRtn;
    case 179: return nl * PtpRt - ne * PtnpRtn;
    case 180: return ar * Nf * Ponpp * Ron - dr * PonppRon;
    case 181: return ar * Nf * Ptnpp * Ron - dr * PtnppRon;
    case 182: return ar * Nf * Ponpp * Rtn - dr * PonppRtn;
    case 183: return ar * Nf * Ptnpp * Rtn - dr * PtnppRtn;
    case 184: return ne * PonppRon;
    case 185: return ne * PtnppRon;
    case 186: return ne * PonppRtn;
    case 187: return ne * PtnppRtn;
    case 188: return ne * Ponpp;
    case 189: return ne * Ptnpp;
    case 190: return up * Ponpp;
    case 191: return up * Ptnpp;
    // PonpCnRon gains from three codes: PonpRon with Cn (192), PonpCn with Ron (196) and passage
    // of PopCRo from the cytoplasm (200). The three complexes beside it follow the same scheme in
    // codes 193-203.
    case 192: return ac * Nf * PonpRon * Cn - dc * PonpCnRon;
    case 193: return ac * Nf * PtnpRon * Cn - dc * PtnpCnRon;
    case 194: return ac * Nf * PonpRtn * Cn - dc * PonpCnRtn;
    case 195: return ac * Nf * PtnpRtn * Cn - dc * PtnpCnRtn;
    case 196: return ar * Nf * PonpCn * Ron - dr * PonpCnRon;
    case 197: return ar * Nf * PtnpCn * Ron - dr * PtnpCnRon;
    case 198: return ar * Nf * PonpCn * Rtn - dr * PonpCnRtn;
    case 199: return ar * Nf * PtnpCn * Rtn - dr * PtnpCnRtn;
    case 200: return nl * PopCRo - ne * PonpCnRon;
    case 201: return nl * PtpCRo - ne * PtnpCnRon;
    case 202: return nl * PopCRt - ne * PonpCnRtn;
    case 203: return nl * PtpCRt - ne * PtnpCnRtn;
    case 204: return hto * PonpCnRon;
    case 205: return ht * PtnpCnRon;
    case 206: return hto * PonpCnRtn;
    case 207: return ht * PtnpCnRtn;
    // The forms with pp have just the two binding routes (208-215). No code here brings their
    // complexes in from the cytoplasm, and 216-219 give only their passage out.
    case 208: return ac * Nf * PonppRon * Cn - dc * PonppCnRon;
    case 209: return ac * Nf * PtnppRon * Cn - dc * PtnppCnRon;
    case 210: return ac * Nf * PonppRtn * Cn - dc * PonppCnRtn;
    case 211: return ac * Nf * PtnppRtn * Cn - dc * PtnppCnRtn;
    case 212: return ar * Nf * PonppCn * Ron - dr * PonppCnRon;
    case 213: return ar * Nf * PtnppCn * Ron - dr * PtnppCnRon;
    case 214: return ar * Nf * PonppCn * Rtn - dr * PonppCnRtn;
    case 215: return ar * Nf * PtnppCn * Rtn - dr * PtnppCnRtn;
    case 216: return ne * PonppCnRon;
    case 217: return ne * PtnppCnRon;
    case 218: return ne * PonppCnRtn;
    case 219: return ne * PtnppCnRtn;
    case 220: return uro * Ron;
    case 221: return urt * Rtn;
    default: return notACode;
  }
}

// 222-251: six codes per constitutive copy, for Po, Pt, Ro, Rt, Rv in turn: the nuclear
// copy, its production, its passage out, the cytoplasmic copy, its loss, its translation.
double constitutiveCopyTerm(int code, const double* y, const double* p) {
  const double& MnPoox = y[state::MnPoox];
  const double& MnPtox = y[state::MnPtox];
  const double& MnRoox = y[state::MnRoox];
  const double& MnRtox = y[state::MnRtox];
  const double& MnRvox = y[state::MnRvox];
  const double& McPoox = y[state::McPoox];
  const double& McPtox = y[state::McPtox];
  const double& McRoox = y[state::McRoox];
  const double& McRtox = y[state::McRtox];
  const double& McRvox = y[state::McRvox];
  const double& tmc = p[param::tmc];
  const double& umPo = p[param::umPo];
  const double& umPt = p[param::umPt];
  const double& umR = p[param::umR];
  const double& umRv = p[param::umRv];
  const double& trPoox = p[param::trPoox];
  const double& tlpoox = p[param::tlpoox];
  const double& trPtox = p[param::trPtox];
  const double& tlptox = p[param::tlptox];
  const double& trRoox = p[param::trRoox];
  const double& tlroox = p[param::tlroox];
  const double& trRtox = p[param::trRtox];
  const double& tlrtox = p[param::tlrtox];
  const double& trRvox = p[param::trRvox];
  const double& tlrvox = p[param::tlrvox];
  switch (code) {
    // The code is 222 + 6 * copy + term, both counted from 0. Code 239 is 222 + 12 + 5: copy 2
    // (Ro) and term 5 (translation), so tlroox * McRoox. A new term would shift every later block
    // and the total.
    case 222: return MnPoox;
    // Production of a constitutive copy is the parameter alone: neither G nor GRv nor light
    // enters, so the column changes only when the parameter in force does.
    case 223: return trPoox;
    case 224: return tmc * MnPoox;
    case 225: return McPoox;
    case 226: return umPo * McPoox;
    case 227: return tlpoox * McPoox;
    case 228: return MnPtox;
    case 229: return trPtox;
    case 230: return tmc * MnPtox;
    case 231: return McPtox;
    case 232: return umPt * McPtox;
    case 233: return tlptox * McPtox;
    case 234: return MnRoox;
    case 235: return trRoox;
    case 236: return tmc * MnRoox;
    case 237: return McRoox;
    // Loss and passage out use the same umR and tmc as the regulated transcripts, so a change to
    // either affects both kinds. Production and translation have separate rates per copy.
    case 238: return umR * McRoox;
    case 239: return tlroox * McRoox;
    case 240: return MnRtox;
    case 241: return trRtox;
    case 242: return tmc * MnRtox;
    case 243: return McRtox;
    case 244: return umR * McRtox;
    case 245: return tlrtox * McRtox;
    case 246: return MnRvox;
    case 247: return trRvox;
    case 248: return tmc * MnRvox;
    case 249: return McRvox;
    case 250: return umRv * McRvox;
    case 251: return tlrvox * McRvox;
    default: return notACode;
  }
}

}  // namespace

// C must be freeC of this same y and p, or codes 102-153 will not belong to the state being
// recorded. light matters only for codes 82 and 86.
double outputQuantity(int code, const double* y, const double* p, double light, double C) {
  // Code 1 is y[0] and code 73 is y[72]. The lower bound keeps 0 and negative codes from reading
  // before the array; they go on to the next line, where transcriptFlux has no case for them and
  // returns NaN.
  if (code >= 1 && code <= lastStateCode) return y[code - 1];
  // Each test relies on the ones before it having failed, so upper limits are enough and the order
  // of these lines matters.
  if (code <= lastTranscriptCode) return transcriptFlux(code, y, p, light);
  if (code <= lastCytoplasmCode) return cytoplasmFlux(code, y, p, C);
  if (code <= lastNucleusCode) return nucleusFlux(code, y, p);
  // Anything above 221 arrives here, including numbers beyond 251, which give NaN.
  return constitutiveCopyTerm(code, y, p);
}

// Turns a code held as a double into the form the int overload below takes, with 0 meaning no
// output: 74.0 becomes 74, while 74.5, 300 and NaN become 0.
int outputCodeOf(double code) { return isOutputCode(code) ? static_cast<int>(code) : 0; }

// codes and out both need m elements. Where an entry is not a valid code, out[r] keeps its
// previous value, so the caller decides what such a row shows.
void selectOutputs(const double* y, const double* p, double light, const double* codes,
                   std::size_t m, double* out) {
  // Computed once and shared by all rows of this point, even when none of the selected codes uses
  // it.
  const double C = freeC(y, p);
  for (std::size_t r = 0; r < m; ++r) {
    if (isOutputCode(codes[r])) out[r] = outputQuantity(static_cast<int>(codes[r]), y, p, light, C);
  }
}

// Expects codes already passed through outputCodeOf. A 0 leaves out[r] untouched, but another
// number outside 1-251 overwrites it with NaN, whereas the overload above skips it.
void selectOutputs(const double* y, const double* p, double light, const int* codes, std::size_t m,
                   double* out) {
  const double C = freeC(y, p);
  for (std::size_t r = 0; r < m; ++r) {
    const int code = codes[r];
    // Gives the same value as outputQuantity would, without the call.
    if (code >= 1 && code <= lastStateCode) out[r] = y[code - 1];  // the common case: a state
    else if (code != 0) out[r] = outputQuantity(code, y, p, light, C);
  }
}

}  // namespace kelvor::model
