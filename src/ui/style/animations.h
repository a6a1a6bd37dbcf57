#pragma once

#include <chrono>

// Durations of every animation and periodic redraw.
namespace animations {

using namespace std::chrono_literals;

constexpr auto railHighlight = 180ms;   // the rail's tile moving to the chosen item
constexpr auto wavesCycle = 3200ms;     // one expansion of the three connected waves
constexpr int wavesCycles = 3;          // waves play only on entering the connected status
constexpr auto outerDiscFade = 400ms;   // ring glow and border
constexpr auto faceFade = 300ms;        // ring face and symbol colour
constexpr auto spinnerTurn = 1000ms;    // one turn of a progress spinner
constexpr auto elapsedTick = 1000ms;    // ring and pill elapsed-time redraw
constexpr auto tickingPeriod = 30000ms; // subscription card redraw

} // namespace animations
