// serial_blas lives with the dense kernels, which use it too; this name stays for the solver's files.
#pragma once

#include "engine/dense/serial_blas.hpp"
