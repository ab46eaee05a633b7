// Reading the question of a DNS query and building the answers the engine gives by itself.
// Offsets are from the start of the message: ID at 0, flags at 2 and 3, the four record counts at
// 4, 6, 8 and 10, the question name from 12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vlessmini {

inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAAAA = 28;

// Where the question name's terminating 0 byte stands, found by skipping each label by its length
// byte alone; the message's size when it has none.
size_t questionNameEnd(base::ByteView query);

// The question type: the 16 bits after the name's 0 byte, or 0 when the query ends before them.
uint16_t qtypeFromQuery(base::ByteView query);

// The question name, lower case, labels joined with "."; empty for a query under 13 bytes, a
// label length of 64 or more (compression pointers included) or a label that runs past the end.
// A name with no terminating 0 byte ends with the labels read so far.
std::string qnameFromQuery(base::ByteView query);

// The empty answer (header and question, no records) to a query, or none when the query ends
// before its question's class.
std::optional<base::Bytes> dnsNoData(base::ByteView query);

// "Server failure" to a query (header and question, no records, response code 2), or none when
// the query ends before its question's class: the app asks again or tries another server.
std::optional<base::Bytes> dnsServFail(base::ByteView query);

// The answer to a blocked query: for type A one record of 0.0.0.0 with a 30 s lifetime, for
// other types no records; none when the query ends before its question's class.
std::optional<base::Bytes> dnsBlockResponse(base::ByteView query);

// Whether `answer` is a response to `query`: the same ID, the response bit set, and the same
// question count and question (the name compared without regard to ASCII case). Anything else
// is a stray or forged answer.
bool dnsAnswerMatches(base::ByteView query, base::ByteView answer);

// The IPv4 addresses of an answer's A records (class IN) with their lifetimes in seconds, in
// the order of the answer section; CNAMEs and other records are passed over. A message that runs
// out or breaks its own framing gives the records read before the fault. Pure.
struct DnsAddressRecord {
  uint32_t address = 0;  // host order
  uint32_t ttl = 0;
};
std::vector<DnsAddressRecord> dnsAnswerAddresses(base::ByteView answer);

// Appends the 0.0.0.0 record (its name a pointer to the question) to an answer made of header
// and question, and sets the answer count to 1.
void appendBlockAnswer(base::Bytes& response);

}  // namespace vlessmini
