/*
 * Gathers the addresses of the linked engine functions in one table, so that code such as
 * CountryRoutingPipe calls the engine through a table it is given rather than by symbol.
 */
#include "OrvintaMacTunnel/EngineInterface.hpp"

namespace orvinta::tunnel {

const EngineFunctions& EngineFunctions::linked() {
    // Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
    // references to it may be stored.
    static const EngineFunctions functions{
        .start = &ov_start,
        .startPersonal = &ov_start_personal,
        .stop = &ov_stop,
        .updateLease = &ov_update_lease,
        .stats = &ov_stats,
        .rebind = &ov_rebind,
        .pushPacket = &ov_push_packet,
        .pushPackets = &ov_push_packets,
        .readPacket = &ov_read_packet,
        .countryStart = &ov_country_start,
        .countryCommand = &ov_country_command,
        .countryPush = &ov_country_push,
        .countryRead = &ov_country_read,
        .freeString = &ov_free_string,
        .rushStart = &OVStart,
        .rushWritePackets = &OVWritePackets,
        .rushRead = &OVRead,
        .rushStop = &OVStop,
        .rushSupplyGrant = &OVSupplyGrant,
        .rushCounter = &OVCounter,
        .rushRevision = &OVRevision,
    };
    return functions;
}

}  // namespace orvinta::tunnel
