// What travels on a student's connection, shared by the station and the client.
//
// A message is a code page 949 text followed by one zero byte, sent with one
// send of the text length plus one. The station takes what one receive
// returns (at most PROTO_STATION_RECV_MAX bytes) as one request; the client
// gathers a reply until its zero byte has come, for at most 2 s after its
// first byte. The client speaks first and the two sides alternate: one
// request, one reply.
//
//   "$2"  travels as  24 32 00  (three bytes)
#pragma once

#include "record_format.h"

#include <cstddef>

// Command prefixes: a command token is recognised by its first two characters.
constexpr char PROTO_COMMAND_MARK = '$';
constexpr char PROTO_DOMAIN_REGISTRATION = '1';
constexpr char PROTO_WEB_SERVER_CHECK = '2';
constexpr char PROTO_VM_CHECK = '3';
// The kind of request a command token's second byte names; false for none.
bool proto_request_kind(char command, request_kind *kind);

// The station reads at most this many bytes per receive, so a request text must
// stay within PROTO_REQUEST_TEXT_MAX bytes to be read whole.
constexpr int PROTO_STATION_RECV_MAX = 100;
constexpr int PROTO_REQUEST_TEXT_MAX = PROTO_STATION_RECV_MAX - 1;
// The client composes requests in, and receives replies into, a buffer of this size.
constexpr int PROTO_CLIENT_MESSAGE_SIZE = 120;
constexpr int PROTO_CLIENT_RECV_MAX = PROTO_CLIENT_MESSAGE_SIZE - 1;
// Every station reply text fits this buffer with its zero byte.
constexpr int PROTO_REPLY_SIZE = 100;

// Both ends probe a silent connection: a PC that crashed or lost its cable is
// found out within about 90 s (Windows sends 10 probes: about 3 minutes), by
// the station, which frees the place, and by the student, who is told.
constexpr int PROTO_KEEPALIVE_IDLE_S = 60;
constexpr int PROTO_KEEPALIVE_INTERVAL_S = 10;
constexpr int PROTO_KEEPALIVE_PROBES = 3;

// Bytes that one send carries for text: its length plus the zero byte.
std::size_t proto_message_length(const char *text);

// True for the white space that separates tokens: blank, \t, \n, \v, \f, \r.
bool proto_is_space(char c);

// Finds the first token at or after text[*pos] and stores where it starts and
// its length; *pos moves past it. Returns false when only white space is left.
bool proto_next_token(const char *text, std::size_t *pos, std::size_t *start, std::size_t *len);

// Reads the decimal integer at the start of the len bytes at p: white space
// skipped, an optional sign, then digits; never reads beyond p[len-1]. Values
// beyond the int range are clamped. Returns false when no digit follows.
bool proto_leading_integer(const char *p, std::size_t len, int *value);

// Length of the longest prefix of the len code page 949 bytes at p that does not
// end inside a two-byte character (a lead byte 0x81..0xFE takes the next byte).
std::size_t proto_cp949_boundary(const char *p, std::size_t len);
