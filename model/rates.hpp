// The model's right-hand side and its output quantities, as pure functions of the states,
// the parameters and the first light value. Nothing here reads or writes the simulation
// context; the rate function of the program unpacks the context and calls these.
//
// Every expression is evaluated left to right in the order the model writes it, and
// nothing is clamped or checked: negative or non-finite values pass straight through.
#pragma once

#include "model/layout.hpp"

#include <cstddef>

namespace kelvor::model {

// dydt[0..82] = the time derivatives at y[0..82] under the parameters p[0..45] (entries
// after the 46th are ignored) and the light value `light`. A template on the scalar of the
// states, compiled for the types of rate_scalars.hpp: on double it is the model's rate
// function; on dual numbers it also gives derivatives (see jacobian.hpp). The parameters and
// the light are doubles but where the Jacobian's code is generated from these expressions at
// build time (model/jacobian_generator), which records them, parameters included.
template <class T, class P>
void rates(const T* y, const P* p, P light, T* dydt);

// Free cytoplasmic C: Ct minus every state that holds C.
template <class T, class P>
T freeC(const T* y, const P* p);

// Everything in the nucleus that holds Ro or Rt, free or bound: what binds to the site G.
template <class T>
T nuclearR(const T* y);

extern template void rates(const double*, const double*, double, double*);
extern template double freeC(const double*, const double*);
extern template double nuclearR(const double*);

// out[r] = the quantity of output code codes[r] for r < m. A code that is not one of the
// whole numbers 1..numOutputCodes leaves out[r] as it was.
void selectOutputs(const double* y, const double* p, double light, const double* codes,
                   std::size_t m, double* out);

// The code that `code` names, as an int: 0 when it is not one of the whole numbers
// 1..numOutputCodes.
int outputCodeOf(double code);

// As above with the codes converted once by outputCodeOf: code 0 leaves out[r] as it was.
void selectOutputs(const double* y, const double* p, double light, const int* codes, std::size_t m,
                   double* out);

// The quantity of one output code 1..numOutputCodes, given the free C of these states;
// NaN for any other code.
double outputQuantity(int code, const double* y, const double* p, double light, double C);

}  // namespace kelvor::model
