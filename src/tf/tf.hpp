#pragma once
// The measurement mathematics on plain data: frequency grid, FFT layers, delay finder, impulse
// responses and merging onto the grid.
#include "tf/delay.hpp"
#include "tf/fft.hpp"
#include "tf/grid.hpp"
#include "tf/ir.hpp"
#include "tf/layers.hpp"
#include "tf/merge.hpp"
