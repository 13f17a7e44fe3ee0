/* The entry points called from C; 0 when each answers as documented for a
 * handle that was never issued. */
#include "rushline/ov_rushline.h"

int rushline_c_header_probe(void);

int rushline_c_header_probe(void) {
    uint8_t buffer[1280];
    if (OVStart(0, 0) != 0) return 1;
    if (OVStartProtected(0, 0, 0, 0) != 0) return 2;
    if (OVWrite(0, 0, 20) != -3) return 3;
    if (OVWritePackets(0, 0, 0, 1) != -3) return 3;
    if (OVRead(0, buffer, (int32_t)sizeof buffer) != -1) return 4;
    if (OVSupplyGrant(0, 0, 1) != -3) return 5;
    if (OVCounter(0, 0) != 0 || OVRevision(0) != 0) return 6;
    if (ov_rush_call_protect(0, 1, 0) != 0) return 7;
    OVStop(0);
    return 0;
}
