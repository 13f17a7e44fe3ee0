#ifndef ORVINTA_BACKEND_OV_ENGINE_H
#define ORVINTA_BACKEND_OV_ENGINE_H

/* The tunnel engine's C interface. Control calls take UTF-8 JSON documents and
 * return a JSON reply that the caller releases with ov_free_string; packet
 * calls take and fill raw IP packets and return integer codes. Every entry
 * point may be called from any thread. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Answers 1 when the host has kept the socket out of the tunnel. */
typedef int32_t (*ov_protect_socket_fn)(int32_t socket, void* context);

char* ov_start(const char* document, size_t length, ov_protect_socket_fn protect, void* context);
char* ov_stop(uint64_t handle);
char* ov_update_lease(uint64_t handle, const char* document, size_t length);
char* ov_stats(uint64_t handle);
char* ov_rebind(uint64_t handle);
char* ov_keygen(void);
char* ov_start_personal(const char* document, size_t length);
char* ov_start_personal_protected(const char* document, size_t length, ov_protect_socket_fn protect, void* context);

/* The routing start on the service handles (no caller on this platform). */
char* ov_start_routing(const char* document, size_t length, ov_protect_socket_fn protect, void* context);

/* The country routing device, on handles of its own. Commands: 0 stop,
 * 1 statistics, 2 lease update (lease document), 3 policy replacement
 * (routing start document), 4 rebind. Channel 0 is the system side, channel 1
 * the VPN side; push and read answer as ov_push_packet and ov_read_packet,
 * and -6 on channel 1 for a handle that is not a country device. */
char* ov_country_start(const char* document, size_t length, ov_protect_socket_fn protect, void* context);
char* ov_country_command(uint64_t handle, int32_t command, const char* document, size_t length);
int32_t ov_country_push(uint64_t handle, int32_t channel, const uint8_t* packet, size_t length);
int32_t ov_country_read(uint64_t handle, int32_t channel, uint8_t* buffer, size_t capacity, int32_t timeout_ms);

/* 0 queued, -1 unknown handle, -2 not running, -3 invalid, -5 queue full,
 * -6 no packet device. */
int32_t ov_push_packet(uint64_t handle, const uint8_t* packet, size_t length);
/* Pushes up to 64 packets in order, each checked as by ov_push_packet, until
 * one is refused; the engine is woken once for the batch. The number queued
 * (1..count), or the code of the first packet when it is refused (-1, -2, -3,
 * -5, -6); -3 also for no packets, more than 64, or a NULL array or packet. */
int32_t ov_push_packets(uint64_t handle, const uint8_t* const* packets, const size_t* lengths, size_t count);
/* The packet's length, 0 when none came within the timeout (0..1000 ms), or
 * -1, -2, -3, -4 (buffer below the MTU), -6. */
int32_t ov_read_packet(uint64_t handle, uint8_t* buffer, size_t capacity, int32_t timeout_ms);

/* Zero-fills and releases a reply; NULL is ignored. */
void ov_free_string(char* text);
/* 0 without a function, else the function's answer. */
int32_t ov_call_protect(ov_protect_socket_fn protect, int32_t socket, void* context);
/* The continuous clock (counts through sleep) in nanoseconds; INT64_MAX when
 * it cannot be read. */
int64_t ov_continuous_nanos(void);

#ifdef __cplusplus
}
#endif

#endif
