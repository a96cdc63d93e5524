// The read-only problem built from the routine's argument list.
#pragma once

#include "engine/problem.h"

namespace c2n {

// Arguments 2 to 31 of copu2newton_ (everything but the coefficients), by address as passed.
struct ProblemArguments {
  const int* ncoef;
  const double* pen;
  const int* npen;
  const double* phix;
  const int* nx;
  const int* totx;
  const int* cntx;
  const double* phig;
  const int* ngrid;
  const double* phia;
  const double* wa;
  const int* na;
  const int* tota;
  const int* cnta;
  const double* phib;
  const double* wb;
  const int* nb;
  const int* totb;
  const int* cntb;
  const double* wr;
  const int* nr;
  const int* totr;
  const int* cntr;
  const int* nreg;
  const double* share;
  const double* wreg;
  const int* regof;
  const double* tol;
  const int* maxit;
  const double* eps;
};

Problem problem_from_arguments(const ProblemArguments& a);

}  // namespace c2n
