// Layout of the model's state and parameter vectors: named 0-based indices and the names
// themselves. The input files and the output codes count from 1; state k of a file is
// element k - 1 here, reached through these constants rather than literal numbers.
#pragma once

#include <array>
#include <string_view>

namespace kelvor::model {

// One more than the last state index (McRvox = 82). The state arrays and the traced pattern take
// their size from it, so a new state needs a new index, this count and a name in stateNames
// together.
constexpr int numStates = 83;
// One more than the last parameter index (tlrvox = 45).
constexpr int numParams = 46;
// Codes 1-73 report states, 74-221 are fluxes and rate terms, and 222-251 cover the constitutive
// copies: 73 + 148 + 30 = 251.
constexpr int numOutputCodes = 251;

// The nuclear transcripts pair with their cytoplasmic ones in the product order Ro, Rt, Po,
// Pt, Rv (2-11), while the constitutive copies (73-82) list the five nuclear copies first
// and then the five cytoplasmic ones, in the order Po, Pt, Ro, Rt, Rv.
namespace state {
constexpr int G = 0;
constexpr int GRv = 1;
// In this block a cytoplasmic transcript sits one after its nuclear partner, as in MnPo = 6 and
// McPo = 7.
constexpr int MnRo = 2;
constexpr int McRo = 3;
constexpr int MnRt = 4;
constexpr int McRt = 5;
constexpr int MnPo = 6;
constexpr int McPo = 7;
constexpr int MnPt = 8;
constexpr int McPt = 9;
constexpr int MnRv = 10;
constexpr int McRv = 11;
constexpr int Rv = 12;
constexpr int Rvn = 13;
constexpr int RvRv = 14;
constexpr int RvnRvn = 15;
constexpr int Po = 16;
constexpr int Pt = 17;
constexpr int PoC = 18;
constexpr int PtC = 19;
constexpr int PopC = 20;
constexpr int PtpC = 21;
constexpr int Pop = 22;
constexpr int Ptp = 23;
constexpr int PoppC = 24;
constexpr int PtppC = 25;
constexpr int PopRo = 26;
constexpr int PtpRo = 27;
constexpr int PopRt = 28;
constexpr int PtpRt = 29;
// The order changes here: both Popp complexes come first, then both Ptpp ones, while 26-29
// alternate Pop and Ptp. The nuclear block 56-59 alternates again, so no fixed offset links the
// two compartments.
constexpr int PoppRo = 30;
constexpr int PoppRt = 31;
constexpr int PtppRo = 32;
constexpr int PtppRt = 33;
constexpr int Popp = 34;
constexpr int Ptpp = 35;
constexpr int PopCRo = 36;
constexpr int PtpCRo = 37;
constexpr int PopCRt = 38;
constexpr int PtpCRt = 39;
constexpr int PoppCRo = 40;
constexpr int PtppCRo = 41;
constexpr int PoppCRt = 42;
constexpr int PtppCRt = 43;
constexpr int Ro = 44;
constexpr int Rt = 45;
constexpr int PonpCn = 46;
constexpr int PtnpCn = 47;
constexpr int Ponp = 48;
constexpr int Ptnp = 49;
constexpr int PonppCn = 50;
constexpr int PtnppCn = 51;
constexpr int PonpRon = 52;
constexpr int PtnpRon = 53;
constexpr int PonpRtn = 54;
constexpr int PtnpRtn = 55;
constexpr int PonppRon = 56;
constexpr int PtnppRon = 57;
constexpr int PonppRtn = 58;
constexpr int PtnppRtn = 59;
constexpr int Ponpp = 60;
constexpr int Ptnpp = 61;
constexpr int PonpCnRon = 62;
constexpr int PtnpCnRon = 63;
constexpr int PonpCnRtn = 64;
constexpr int PtnpCnRtn = 65;
constexpr int PonppCnRon = 66;
constexpr int PtnppCnRon = 67;
constexpr int PonppCnRtn = 68;
constexpr int PtnppCnRtn = 69;
constexpr int Ron = 70;
constexpr int Rtn = 71;
// The last state with a code equal to its index plus one (code 73). Later states are reported
// through codes 222-251.
constexpr int Cn = 72;
// From here a cytoplasmic copy sits five after its nuclear one, as in MnRvox = 77 and McRvox = 82,
// not one after it as in 2-11.
constexpr int MnPoox = 73;
constexpr int MnPtox = 74;
constexpr int MnRoox = 75;
constexpr int MnRtox = 76;
constexpr int MnRvox = 77;
constexpr int McPoox = 78;
constexpr int McPtox = 79;
constexpr int McRoox = 80;
constexpr int McRtox = 81;
constexpr int McRvox = 82;
}  // namespace state

namespace param {
// tlp serves both Po and Pt and tlr both Ro and Rt, whereas each constitutive copy has a
// translation rate of its own (37, 39, 41, 43, 45).
constexpr int tlp = 0;
constexpr int tlr = 1;
constexpr int tlrv = 2;
constexpr int up = 3;
constexpr int upu = 4;
// Easily confused with hoo, hto and ht: in the output fluxes hoo multiplies PoC, hot PtC, hto the
// Pop and Ponp complexes with C or Cn, and ht the matching Ptp and Ptnp ones.
constexpr int hot = 5;
constexpr int uro = 6;
constexpr int urt = 7;
constexpr int ac = 8;
constexpr int dc = 9;
constexpr int ar = 10;
constexpr int dr = 11;
constexpr int nl = 12;
constexpr int ne = 13;
constexpr int hoo = 14;
constexpr int hto = 15;
constexpr int ht = 16;
constexpr int Ct = 17;
constexpr int bin = 18;
constexpr int unbin = 19;
constexpr int trPo = 20;
constexpr int trPt = 21;
constexpr int trRo = 22;
constexpr int trRt = 23;
constexpr int trRv = 24;
constexpr int tmc = 25;
constexpr int arv = 26;
constexpr int drv = 27;
constexpr int binRv = 28;
constexpr int unbinRv = 29;
constexpr int uRv = 30;
constexpr int umPo = 31;
constexpr int umPt = 32;
constexpr int umR = 33;
constexpr int umRv = 34;
constexpr int Nf = 35;
// Production and translation rates alternate from here, so copy k (Po, Pt, Ro, Rt, Rv from 0) has
// them at 36 + 2k and 37 + 2k; Ro, k = 2, has 40 and 41.
constexpr int trPoox = 36;
constexpr int tlpoox = 37;
constexpr int trPtox = 38;
constexpr int tlptox = 39;
constexpr int trRoox = 40;
constexpr int tlroox = 41;
constexpr int trRtox = 42;
constexpr int tlrtox = 43;
constexpr int trRvox = 44;
constexpr int tlrvox = 45;
}  // namespace param

// Names in index order, for messages and tests.
constexpr std::array<std::string_view, numStates> stateNames = {
    "G", "GRv", "MnRo", "McRo", "MnRt", "McRt", "MnPo", "McPo", "MnPt", "McPt", "MnRv", "McRv",
    "Rv", "Rvn", "RvRv", "RvnRvn", "Po", "Pt", "PoC", "PtC", "PopC", "PtpC", "Pop", "Ptp",
    "PoppC", "PtppC", "PopRo", "PtpRo", "PopRt", "PtpRt", "PoppRo", "PoppRt", "PtppRo",
    "PtppRt", "Popp", "Ptpp", "PopCRo", "PtpCRo", "PopCRt", "PtpCRt", "PoppCRo", "PtppCRo",
    "PoppCRt", "PtppCRt", "Ro", "Rt", "PonpCn", "PtnpCn", "Ponp", "Ptnp", "PonppCn", "PtnppCn",
    "PonpRon", "PtnpRon", "PonpRtn", "PtnpRtn", "PonppRon", "PtnppRon", "PonppRtn", "PtnppRtn",
    "Ponpp", "Ptnpp", "PonpCnRon", "PtnpCnRon", "PonpCnRtn", "PtnpCnRtn", "PonppCnRon",
    "PtnppCnRon", "PonppCnRtn", "PtnppCnRtn", "Ron", "Rtn", "Cn", "MnPoox", "MnPtox", "MnRoox",
    "MnRtox", "MnRvox", "McPoox", "McPtox", "McRoox", "McRtox", "McRvox",
};

// Nothing ties these names to the constants but their order. A name too many does not compile, but
// a missing one compiles and leaves an empty string at the end, with every name after the gap one
// place off.
constexpr std::array<std::string_view, numParams> paramNames = {
    "tlp", "tlr", "tlrv", "up", "upu", "hot", "uro", "urt", "ac", "dc", "ar", "dr", "nl", "ne",
    "hoo", "hto", "ht", "Ct", "bin", "unbin", "trPo", "trPt", "trRo", "trRt", "trRv", "tmc",
    "arv", "drv", "binRv", "unbinRv", "uRv", "umPo", "umPt", "umR", "umRv", "Nf", "trPoox",
    "tlpoox", "trPtox", "tlptox", "trRoox", "tlroox", "trRtox", "tlrtox", "trRvox", "tlrvox",
};

}  // namespace kelvor::model
