#pragma once
// The measurement mathematics on plain data: frequency grid, FFT layers, delay finder, impulse
// responses and merging onto the grid.
#include "engine/delay.hpp"
#include "engine/fft.hpp"
#include "engine/grid.hpp"
#include "engine/ir.hpp"
#include "engine/layers.hpp"
#include "engine/merge.hpp"
