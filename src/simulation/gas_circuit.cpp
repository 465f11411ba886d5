#include "simulation/gas_circuit.hpp"

namespace stirling {

gas_state evaluate_gas_circuit(const gas_state& state, double speed, const input_deck& deck,
                               const engine_constants& c)
{
    gas_state s = state;
    evaluate_gas_circuit_with_volumes(s, piston_volumes(s.time, speed, deck, c), deck, c);
    return s;
}

}  // namespace stirling
