// The rate expressions in their groups, called by rates() once the derived quantities are
// known. Each group writes only its own elements of dydt.
#pragma once

namespace kelvor::model {

// States 1-16: the binding sites G and GRv, the regulated transcripts, the Rv proteins.
void siteTranscriptRvRates(const double* y, const double* p, double light, double Rn,
                           double* dydt);

// States 17-46: the cytoplasmic Po, Pt, Ro and Rt forms.
void cytoplasmRates(const double* y, const double* p, double C, double* dydt);

// States 47-73: the nuclear Po, Pt, Ro and Rt forms and free nuclear C.
void nucleusRates(const double* y, const double* p, double* dydt);

// States 74-83: the constitutive transcript copies.
void constitutiveCopyRates(const double* y, const double* p, double* dydt);

// Integer powers of the free site fractions, multiplied out left to right.
inline double cube(double x) { return x * x * x; }
inline double pow5(double x) { return x * x * x * x * x; }

}  // namespace kelvor::model
