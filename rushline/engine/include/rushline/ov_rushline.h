#ifndef ORVINTA_RUSHLINE_OV_RUSHLINE_H
#define ORVINTA_RUSHLINE_OV_RUSHLINE_H

/* The Rushline engine's C interface: one tunnel at a time, started from a
 * JSON engine config, fed with raw IP packets and renewed grant tokens.
 * Every pointer is borrowed for the call only. Every entry point may be
 * called from any thread. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers 1 when the host has kept the socket out of the tunnel. */
typedef int32_t (*ov_rush_protect_fn)(int32_t fd, uintptr_t ctx);

/* The packets OVWrite and OVWritePackets take: OV_RUSH_PACKET_MIN to
 * OV_RUSH_PACKET_MAX bytes, at most OV_RUSH_BURST_MAX in one burst. */
enum { OV_RUSH_PACKET_MIN = 20, OV_RUSH_PACKET_MAX = 1280, OV_RUSH_BURST_MAX = 1024 };

/* The handle (1, 2, 3, ... in the order of successful starts), or 0. */
uintptr_t OVStart(const char* config, int32_t length);
/* As OVStart, with every socket of the tunnel offered to fn; 0 without fn. */
uintptr_t OVStartProtected(const char* config, int32_t length, ov_rush_protect_fn fn, uintptr_t ctx);
/* 1 taken, -3 no packet or a length outside 20..1280, -1 unknown handle or
 * a packet the bridge refused. */
int32_t OVWrite(uintptr_t handle, const uint8_t* packet, int32_t length);
/* Packets i < count, packets[i] of lengths[i] bytes, each as OVWrite, in
 * order: a burst of one TUN read costs the tunnel one hand-over. The number
 * taken (refused packets not counted); -3 (nothing taken) no arrays, a count
 * outside 1..1024, or a packet missing or of a length outside 20..1280; -1
 * unknown handle or a closed bridge. */
int32_t OVWritePackets(uintptr_t handle, const uint8_t* const* packets, const int32_t* lengths, int32_t count);
/* The packet's length (at most capacity bytes copied), -2 none within
 * 100 ms, -3 no buffer or a capacity outside 1280..16384, -1 unknown handle
 * or a closed bridge. */
int32_t OVRead(uintptr_t handle, uint8_t* buffer, int32_t capacity);
/* Ends the tunnel; an unknown handle is ignored. */
void OVStop(uintptr_t handle);
/* 1 stored, -3 no token, a length outside 1..8192 or a token that fails
 * verification, -1 unknown handle. */
int32_t OVSupplyGrant(uintptr_t handle, const char* token, int32_t length);
/* The bridge counter 0..27; 0 for anything unknown. */
uint64_t OVCounter(uintptr_t handle, int32_t index);
/* The revision of the grant in use; 0 for an unknown handle. */
uint64_t OVRevision(uintptr_t handle);

/* 0 without fn, else fn(fd, ctx). */
int32_t ov_rush_call_protect(ov_rush_protect_fn fn, int32_t fd, uintptr_t ctx);

#ifdef __cplusplus
}
#endif

#endif
