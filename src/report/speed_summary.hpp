// The 26-record summary that closes every speed block.
#pragma once

#include "recordio/file_unit.hpp"
#include "report/results_records.hpp"

#include <array>

namespace stirling {

// The sums of one speed's recorded cycle that its summary reports.
struct speed_summary_inputs {
    double speed = 0.0;             // Hz
    double power = 0.0;             // W
    double heater_power = 0.0;      // W
    double efficiency = 0.0;        // %
    double average_pressure = 0.0;  // Pa
    double net_work = 0.0;          // J per cycle, summed step by step
    double exp_work = 0.0;          // J per cycle
    double comp_work = 0.0;         // J per cycle
    double half_cycle_work = 0.0;   // J, maximum to minimum volume
    double pumping_loss = 0.0;      // J per cycle
    double regen_heat_new = 0.0;    // J per cycle
    double cooler_heat_new = 0.0;   // J per cycle
};

// The 13 values the summary prints, in record order.
struct speed_summary {
    double speed = 0.0;             // Hz
    double power = 0.0;             // W
    double heater_power = 0.0;      // W
    double regen_power = 0.0;       // W
    double cooler_power = 0.0;      // W, heat removed
    double pumping_power = 0.0;     // W
    double efficiency = 0.0;        // %
    double average_pressure = 0.0;  // Pa
    double exp_work = 0.0;          // J per cycle
    double comp_work = 0.0;         // J per cycle
    double net_work_sum = 0.0;      // J per cycle, the two spaces' totals added once
    double half_cycle_work = 0.0;   // J, maximum to minimum volume (compression half)
    double second_half_work = 0.0;  // J, minimum to maximum volume (expansion half)
};

inline constexpr std::size_t speed_summary_records = 26;

// Records S1 to S26: what each holds, and which value its label names.
inline constexpr std::array<block_record<speed_summary>, speed_summary_records> speed_summary_block{{
    {block_record_kind::blank},
    {block_record_kind::blank},
    {block_record_kind::value, "Engine speed (Hz) = ", "speed_hz", "Hz", &speed_summary::speed},
    {block_record_kind::value, "Output power (W) = ", "power_w", "W", &speed_summary::power},
    {block_record_kind::value, "Heat into heater (W) = ", "heater_power_w", "W", &speed_summary::heater_power},
    {block_record_kind::value, "Heat to regenerator (W) = ", "regen_power_w", "W", &speed_summary::regen_power},
    {block_record_kind::value, "Heat removal from cooler (W) = ", "cooler_power_w", "W",
     &speed_summary::cooler_power},
    {block_record_kind::value, "Approximate Pumping loss (W) = ", "pumping_power_w", "W",
     &speed_summary::pumping_power},
    {block_record_kind::value, "Thermal efficiency (%) = ", "efficiency_pct", "%", &speed_summary::efficiency},
    {block_record_kind::value, "The average engine pressure (Pa) = ", "average_pressure_pa", "Pa",
     &speed_summary::average_pressure},
    {block_record_kind::blank},
    {block_record_kind::value, "The exp space work per cycle (J) = ", "exp_work_j", "J", &speed_summary::exp_work},
    {block_record_kind::value, "The comp space work per cycle (J) = ", "comp_work_j", "J", &speed_summary::comp_work},
    {block_record_kind::value, "The net work per cycle (J) = ", "net_work_j", "J", &speed_summary::net_work_sum},
    {block_record_kind::blank},
    {block_record_kind::text, "Assuming there is no pressurized buffer space:"},
    {block_record_kind::blank},
    {block_record_kind::value, "The compression work for Vmax-to-Vmin (J) = ", "compression_work_j", "J",
     &speed_summary::half_cycle_work},
    {block_record_kind::value, "The expansion work for Vmin-to-Vmax (J) = ", "expansion_work_j", "J",
     &speed_summary::second_half_work},
    {block_record_kind::blank},
    {block_record_kind::text, " Note that the net work per cycle is the same with or without a pressurized buffer space"},
    {block_record_kind::text, " Note that Vmax = maximum engine volume, and Vmin = minimum engine volume"},
    {block_record_kind::blank},
    {block_record_kind::blank},
    {block_record_kind::text, "    ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** "
                              "***** ***** ***** ***** *****"},
    {block_record_kind::blank},
}};

// Heat flows and works of the summary from the recorded cycle's sums.
speed_summary summarise_speed(const speed_summary_inputs& v);

// Writes records S1 to S26.
void write_speed_summary(file_unit& results, const speed_summary& s);

}  // namespace stirling
