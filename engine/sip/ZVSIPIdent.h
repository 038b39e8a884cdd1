// Identifiers the stack makes up: branches, tags, Call-IDs and first CSeq numbers. They come from a
// random source of each thread's own, mixed with a process-wide counter, so that no two are alike.
#pragma once
#include <cstdint>
#include <string>

class sip_msg;

// Magic cookie of RFC 3261 branches.
constexpr const char* ZV_SIP_BRANCH_PREFIX = "z9hG4bK";

std::string sip_MakeBranch();
std::string sip_MakeTag();
std::string sip_MakeCallId();
// A random number of this thread's source.
uint32_t sip_Random();
// First local CSeq of a dialog: 1000 to 9000.
uint32_t sip_FirstCSeq();
// Keeps a non-empty top branch; gives a message with a Via and no branch a new one.
void sip_EnsureBranch(sip_msg* msg);
// Replaces the top branch (a new transaction) when the message has a Via.
void sip_NewBranch(sip_msg* msg);
