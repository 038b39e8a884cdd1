// The phone panel's texts: a dialled number made into the SIP address the Make line carries, a
// transfer target, the party the dial box shows for an address, and a line's call clock. Texts
// that go into a command line are checked here, so that a caller's text can never become another
// address or another command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The longest address or command text the panel sends (the engine's text fields hold 255).
constexpr size_t kSIPPhoneTextMax = 255;

// true when text may go into a command line: not null, at most kSIPPhoneTextMax bytes, and no
// CR, LF or "|" (which would end the line or start another field).
bool SIPPhoneCommandTextOk(const char* text);

// The dialled number as a SIP address: brackets and a leading "sip:" dropped, then "<sip:%s>"
// when it has an '@' or a '.', else "<sip:%s@%s>" with domain when that is not empty, else
// "<sip:%s>". false (out untouched) when the number is empty or refused by
// SIPPhoneCommandTextOk, or the address would not fit.
bool SIPPhoneNormalizeNumber(const char* number, const char* domain, std::string* out);

// The transfer dialog's text as a target: "<sip:%s>" when it has an '@' or a '.' after its first
// character, else with the domain as above. false when refused like a number.
bool SIPPhoneTransferTarget(const char* text, const char* domain, std::string* out);

// The party the dial box shows for an address: its user part, or its host part when it has no
// user, or the text itself. No name lookup: a bare text is shown whole whatever it names.
std::string SIPPhonePartyText(const char* address);

// The codec name of an RTP payload type ("" when the panel knows no name for it).
const char* SIPPhoneCodecName(int payloadType);
// "%s %02d:%02d:%02d" of the codec name and the time since connectTime (seconds since 1970);
// a connect time in the future counts as zero.
std::string SIPPhoneCallClock(int payloadType, int64_t connectTime, int64_t now);
