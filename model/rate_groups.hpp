// The rate expressions in their groups, called by rates() once the derived quantities are
// known. Each group writes only its own elements of dydt. Each is a template on the scalar of
// the states (see rate_scalars.hpp for the types it is compiled for) and on that of the
// parameters and the light (double, or the recording scalar of the Jacobian's generator).
#pragma once

namespace kelvor::model {

// States 1-16: the binding sites G and GRv, the regulated transcripts, the Rv proteins.
template <class T, class P>
void siteTranscriptRvRates(const T* y, const P* p, P light, T Rn, T* dydt);

// States 17-46: the cytoplasmic Po, Pt, Ro and Rt forms.
template <class T, class P>
void cytoplasmRates(const T* y, const P* p, T C, T* dydt);

// States 47-73: the nuclear Po, Pt, Ro and Rt forms and free nuclear C.
template <class T, class P>
void nucleusRates(const T* y, const P* p, T* dydt);

// States 74-83: the constitutive transcript copies.
template <class T, class P>
void constitutiveCopyRates(const T* y, const P* p, T* dydt);

// Integer powers of the free site fractions, multiplied out left to right.
template <class T>
inline T cube(T x) { return x * x * x; }
template <class T>
inline T pow5(T x) { return x * x * x * x * x; }

}  // namespace kelvor::model
