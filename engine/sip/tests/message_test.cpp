// Element operations of sip_msg, its kind, copies and the message helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZVAddress.h"
#include "ZVSIPAddress.h"
#include "ZVSIPMessage.h"
#include "ZVSIPMessageUtil.h"

namespace {

std::string Get(const sip_msg& m, uint32_t type, int index = 0)
{
    char buf[1024];
    int size = sizeof(buf);
    return m.GetIE(type, index, buf, &size) == ZV_SIP_OK ? std::string(buf) : std::string("<none>");
}

// Blanks at both ends are cut before the value is judged, so text of blanks alone counts as empty.
// A taken index is refused and keeps its first value, since replacing is the job of SetIE and
// PutIE.
TEST(SipMessage, AddTrimsAndRefusesEmptyAndTaken)
{
    sip_msg m;
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_CALLID, 0, "  abc@host  "), ZV_SIP_OK);
    EXPECT_EQ(Get(m, ZV_IE_SIP_CALLID), "abc@host");
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_CALLID, 0, "other"), ZV_SIP_ERR_NO_SLOT);
    EXPECT_EQ(Get(m, ZV_IE_SIP_CALLID), "abc@host");
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_EXPIRES, 0, "    "), ZV_SIP_ERR_EMPTY_TEXT);
    // The refused add must not leave an element without values behind.
    EXPECT_EQ(m.FindIE(ZV_IE_SIP_EXPIRES), nullptr);
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_EXPIRES, 0, nullptr), ZV_SIP_ERR_NULL_ARG);
}

TEST(SipMessage, RefusedOperationsGiveTheirCodes)
{
    sip_msg m;
    char buf[8];
    int size = sizeof(buf);
    // The calls run while this table is being initialized, in the order written and all on the
    // same message. The loop further down merely compares the stored results, and the message is
    // still empty for each call because the ones before it were refused.
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"add null text", m.AddIE(ZV_IE_SIP_TO, 0, nullptr), ZV_SIP_ERR_NULL_ARG},
        {"add index 20", m.AddIE(ZV_IE_SIP_ROUTE, 20, "<sip:a>"), ZV_SIP_ERR_NO_SLOT},
        {"add index -1", m.AddIE(ZV_IE_SIP_ROUTE, -1, "<sip:a>"), ZV_SIP_ERR_NO_SLOT},
        {"add type 0", m.AddIE(0, 0, "x"), ZV_SIP_ERR_NO_SLOT},
        {"remove absent", m.RemoveIE(ZV_IE_SIP_TO, 0), ZV_SIP_ERR_NOT_PRESENT},
        {"set absent", m.SetIE(ZV_IE_SIP_TO, 0, "x"), ZV_SIP_ERR_NOT_PRESENT},
        {"set null", m.SetIE(ZV_IE_SIP_TO, 0, nullptr), ZV_SIP_ERR_NULL_ARG},
        {"put null", m.PutIE(ZV_IE_SIP_TO, 0, nullptr), ZV_SIP_ERR_NULL_ARG},
        {"get absent", m.GetIE(ZV_IE_SIP_TO, 0, buf, &size), ZV_SIP_ERR_NOT_PRESENT},
        {"get null buffer", m.GetIE(ZV_IE_SIP_TO, 0, nullptr, &size), ZV_SIP_ERR_NULL_ARG},
        {"get null size", m.GetIE(ZV_IE_SIP_TO, 0, buf, nullptr), ZV_SIP_ERR_NULL_ARG},
        {"entry null handle add", ZV_SIP_AddIE(nullptr, ZV_IE_SIP_TO, 0, "x"), ZV_SIP_ERR_NULL_HANDLE},
        {"entry null handle get", ZV_SIP_GetIE(nullptr, ZV_IE_SIP_TO, 0, buf, &size), ZV_SIP_ERR_NULL_HANDLE},
        {"entry null handle remove", ZV_SIP_RemoveIE(nullptr, ZV_IE_SIP_TO, 0), ZV_SIP_ERR_NULL_HANDLE},
        {"entry null handle set", ZV_SIP_SetIE(nullptr, ZV_IE_SIP_TO, 0, "x"), ZV_SIP_ERR_NULL_HANDLE},
        {"free null", ZV_SIP_FreeMessage(nullptr), -1},
        {"copy null", ZV_SIP_CopyMessage(nullptr, &m), -1},
    };
    // The text in each row names the failing call, since the line number of the check is the same
    // for all rows.
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(m.GetIECount(), 0) << "a refused add must leave no element behind";
}

// An element takes indexes 0 to 19. Index 20 is refused by both AddIE and PutIE, and the values
// already there are untouched.
TEST(SipMessage, TwentyFirstValueIsRefusedAndTheTwentyStay)
{
    sip_msg m;
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
        ASSERT_EQ(m.AddIE(ZV_IE_SIP_RECORD_ROUTE, i, ("<sip:p" + std::to_string(i) + ">").c_str()), ZV_SIP_OK);
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_RECORD_ROUTE, 20, "<sip:p20>"), ZV_SIP_ERR_NO_SLOT);
    EXPECT_EQ(m.PutIE(ZV_IE_SIP_RECORD_ROUTE, 20, "<sip:p20>"), ZV_SIP_ERR_NO_SLOT);
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 20);
    EXPECT_EQ(Get(m, ZV_IE_SIP_RECORD_ROUTE, 19), "<sip:p19>");
    // Reading past the last index gives an empty string and not a null pointer, so callers can use
    // the result as text.
    EXPECT_STREQ(m.FindIE(ZV_IE_SIP_RECORD_ROUTE)->GetValue(20), "");
}

TEST(SipMessage, OverlongValueIsRefusedNotCut)
{
    sip_msg m;
    // The contact is 611 characters long: 5 before the user part, 600 in it and 6 after it.
    // Storing a cut address would give a different, broken one, so the whole value is refused.
    std::string contact = "<sip:" + std::string(600, 'u') + "@host>";
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_CONTACT, 0, contact.c_str()), ZV_SIP_ERR_VALUE_TOO_LONG);
    EXPECT_FALSE(m.HasIEValue(ZV_IE_SIP_CONTACT, 0));
    EXPECT_EQ(m.GetIECount(), 0);

    // A value of exactly the limit is accepted and one character more is refused, which pins the
    // boundary from both sides.
    std::string fits(ZV_SIP_IE_VALUE_MAX, 'x');
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_CONTACT, 0, fits.c_str()), ZV_SIP_OK);
    EXPECT_EQ(m.SetIE(ZV_IE_SIP_CONTACT, 0, (fits + "y").c_str()), ZV_SIP_ERR_VALUE_TOO_LONG);
    EXPECT_EQ(Get(m, ZV_IE_SIP_CONTACT), fits) << "a refused set keeps the old value";

    // Trimmed length counts: blanks around a value that fits are no reason to refuse it.
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_CALLID, 0, ("   " + fits + "   ").c_str()), ZV_SIP_OK);

    // Bodies are texts of their own size.
    std::string xml(4000, 'x');
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_XML_BODY, 0, xml.c_str()), ZV_SIP_OK);
    // The larger limit for bodies is checked one character beyond its end, so they are not
    // unbounded either.
    std::string huge(ZV_SIP_IE_TEXT_MAX + 1, 'x');
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_MESSAGE_TEXT, 0, huge.c_str()), ZV_SIP_ERR_VALUE_TOO_LONG);
}

TEST(SipMessage, GetReportsTheNeededSize)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_CALLID, 0, "0123456789");
    char buf[16];
    // The value has 10 characters and needs 11 bytes with its terminator. A size of 10 is thus one
    // short, although the real buffer is larger.
    int size = 10;
    EXPECT_EQ(m.GetIE(ZV_IE_SIP_CALLID, 0, buf, &size), ZV_SIP_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 11);
    // The failed call has written 11 into size, so the same variable serves for the second try
    // without change.
    EXPECT_EQ(m.GetIE(ZV_IE_SIP_CALLID, 0, buf, &size), ZV_SIP_OK);
    EXPECT_STREQ(buf, "0123456789");
}

// Each value is added under one constant and read under the other, which works because both lead
// to the same element.
TEST(SipMessage, AliasesMapToTheAttributeElements)
{
    sip_msg m;
    m.AddIE(ZV_IE_SDP_MEDIA_ATTR, 0, "rtpmap:0 PCMU/8000");
    EXPECT_EQ(Get(m, ZV_IE_SDP_MEDIA_ATTR_RTPMAP), "rtpmap:0 PCMU/8000");
    m.AddIE(ZV_IE_SDP_VIDEO_ATTR, 0, "rtpmap:99 H264/90000");
    EXPECT_EQ(Get(m, ZV_IE_SDP_VIDEO_ATTR_ALIAS), "rtpmap:99 H264/90000");
    // Four constants were used but two elements exist; a count of 4 would mean that the aliases
    // had elements of their own.
    EXPECT_EQ(m.GetIECount(), 2);
}

TEST(SipMessage, RemoveWholeElementOrOneValue)
{
    sip_msg m;
    for (int i = 0; i < 3; i++)
        m.AddIE(ZV_IE_SIP_RECORD_ROUTE, i, ("<sip:r" + std::to_string(i) + ">").c_str());
    // Removing index 1 of three leaves a gap, and the value at 2 keeps its index. The count is
    // then 1 because counting stops at the first empty index.
    EXPECT_EQ(m.RemoveIE(ZV_IE_SIP_RECORD_ROUTE, 1), ZV_SIP_OK);
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 1);
    EXPECT_EQ(Get(m, ZV_IE_SIP_RECORD_ROUTE, 2), "<sip:r2>");
    // Index 0 stands for the whole element here, so the value still held at index 2 goes with it.
    EXPECT_EQ(m.RemoveIE(ZV_IE_SIP_RECORD_ROUTE, 0), ZV_SIP_OK);
    EXPECT_EQ(m.FindIE(ZV_IE_SIP_RECORD_ROUTE), nullptr);

    // An element whose last value goes is gone too, so it cannot pose as the start line.
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 1, "INVITE");
    EXPECT_NE(m.GetKind(), 0u);
    m.RemoveIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 1);
    EXPECT_EQ(m.GetIECount(), 0);
    EXPECT_EQ(m.GetKind(), 0u);
}

// The elements are added in falling order of type and must come out in rising order. Position
// therefore says nothing about when an element was added.
TEST(SipMessage, ElementsStaySortedWhateverTheOrderOfAdds)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_CONTENT_LENGTH, 0, "0");
    m.AddIE(ZV_IE_SIP_TO, 0, "<sip:a@b>");
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "bye");
    ASSERT_EQ(m.GetIECount(), 3);
    EXPECT_EQ(m.GetIEAt(0)->type, ZV_IE_SIP_REQUEST_LINE_METHOD);
    EXPECT_EQ(m.GetIEAt(1)->type, ZV_IE_SIP_TO);
    EXPECT_EQ(m.GetIEAt(2)->type, ZV_IE_SIP_CONTENT_LENGTH);
    // The method was stored as "bye", so this also shows that methods are matched without regard
    // to case.
    EXPECT_TRUE(m.IsBye());
    EXPECT_EQ(m.GetMethod(), ZV_SIP_METHOD_BYE);
}

// The kind joins a flag for request or response with a code: the method for a request, the status
// number for a response. GetMethod and GetStatusCode each give 0 for a message of the other sort.
TEST(SipMessage, KindMethodAndStatus)
{
    struct Case {
        const char* method;  // request when set
        const char* status;  // response otherwise
        uint32_t kind;
        int methodNo, statusNo;
    } cases[] = {
        {"INVITE", nullptr, ZV_SIP_CODE_INVITE | ZV_SIP_KIND_REQUEST, 1, 0},
        {"refer", nullptr, ZV_SIP_CODE_REFER | ZV_SIP_KIND_REQUEST, 9, 0},
        {"PUBLISH", nullptr, ZV_SIP_CODE_OTHER | ZV_SIP_KIND_REQUEST, 12, 0},
        {nullptr, "486", 486 | ZV_SIP_KIND_RESPONSE, 0, 486},
        {nullptr, "100", 100 | ZV_SIP_KIND_RESPONSE, 0, 100},
        // A code that is not three digits must not reach the request bit or the method number.
        {nullptr, "16842752", ZV_SIP_KIND_RESPONSE, 0, 0},
        {nullptr, "65536", ZV_SIP_KIND_RESPONSE, 0, 0},
        {nullptr, "abc", ZV_SIP_KIND_RESPONSE, 0, 0},
    };
    for (const Case& c : cases) {
        sip_msg m;
        if (c.method) {
            m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, c.method);
        } else {
            // The response cases set the protocol version as well as the status code, so they have
            // a complete enough start line to be seen as responses.
            m.AddIE(ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0");
            m.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, c.status);
        }
        std::string what = c.method ? c.method : c.status;
        // A status of "486" gives 486 with the response flag. The value 16842752 is 0x01010000 and
        // 65536 is 0x00010000, so merging them unchecked would set bits above the low 16; the
        // response flag alone must remain.
        EXPECT_EQ(m.GetKind(), c.kind) << what;
        EXPECT_EQ(m.GetMethod(), c.methodNo) << what;
        EXPECT_EQ(m.GetStatusCode(), c.statusNo) << what;
    }
    // Without a start line a message is neither request nor response, and all three answers are 0.
    sip_msg empty;
    EXPECT_EQ(empty.GetKind(), 0u);
    EXPECT_EQ(empty.GetMethod(), 0);
    EXPECT_EQ(empty.GetStatusCode(), 0);
}

// Each code sets the flag of its hundred and no other, except that 100 is both trying and
// provisional. The 183 row shows that provisional does not imply trying.
TEST(SipMessage, StatusClasses)
{
    struct Case {
        const char* code;
        bool trying, prov, succ, redir, client, server, global;
    } cases[] = {
        {"100", 1, 1, 0, 0, 0, 0, 0}, {"183", 0, 1, 0, 0, 0, 0, 0}, {"200", 0, 0, 1, 0, 0, 0, 0},
        {"302", 0, 0, 0, 1, 0, 0, 0}, {"407", 0, 0, 0, 0, 1, 0, 0}, {"503", 0, 0, 0, 0, 0, 1, 0},
        {"603", 0, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        sip_msg m;
        m.AddIE(ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0");
        m.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, c.code);
        EXPECT_EQ(m.IsTrying(), c.trying) << c.code;
        EXPECT_EQ(m.IsProvisional(), c.prov) << c.code;
        EXPECT_EQ(m.IsSuccess(), c.succ) << c.code;
        EXPECT_EQ(m.IsRedirect(), c.redir) << c.code;
        EXPECT_EQ(m.IsClientError(), c.client) << c.code;
        EXPECT_EQ(m.IsServerError(), c.server) << c.code;
        EXPECT_EQ(m.IsGlobalFailure(), c.global) << c.code;
    }
}

TEST(SipMessage, NamesOfElementsAndMethods)
{
    EXPECT_STREQ(sip_IEName(ZV_IE_SIP_VIA_BRANCH), "ZV_IE_SIP_VIA_BRANCH");
    // Aliases share one number, so the name that comes back can differ from the constant passed
    // in.
    EXPECT_STREQ(sip_IEName(ZV_IE_SDP_MEDIA_ATTR), "ZV_IE_SDP_MEDIA_ATTR_RTPMAP");
    // One unknown number lies among the small types and one far above them, so both a gap and a
    // number past the end must give the fallback text.
    EXPECT_STREQ(sip_IEName(17), "Unknown SIP IE value");
    EXPECT_STREQ(sip_IEName(99999), "Unknown SIP IE value");
    EXPECT_EQ(sip_MethodCode("subscribe"), ZV_SIP_CODE_SUBSCRIBE);
    // A null method and an unknown method number both fall back to "other", so callers need no
    // check of their own first.
    EXPECT_EQ(sip_MethodCode(nullptr), ZV_SIP_CODE_OTHER);
    EXPECT_STREQ(sip_MethodName(ZV_SIP_METHOD_NOTIFY), "ZV_SIP_METHOD_NOTIFY");
    EXPECT_STREQ(sip_MethodName(77), "ZV_SIP_METHOD_OTHER");
}

// A message with two Vias, the second carrying rport and the first not, and sparse routes.
void FillSparse(sip_msg& m)
{
    m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
    m.AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.1:5070");
    m.AddIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK1");
    m.AddIE(ZV_IE_SIP_VIA_PROTOCOL, 1, "SIP/2.0/UDP");
    m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 1, "10.0.0.2:5080");
    // This parameter belongs to the second Via. Packing the values of an element would move it to
    // index 0 and so to the wrong Via.
    m.AddIE(ZV_IE_SIP_VIA_PARAM, 1, "rport=5080");
    // Fills one element to its last index, so a copy that stops early loses a value the tests look
    // for.
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++)
        m.AddIE(ZV_IE_SIP_ALLOW, i, ("M" + std::to_string(i)).c_str());
    m.AddIE(ZV_IE_SIP_ROUTE, 0, "<sip:a>");
    // Index 1 stays empty between the two routes, so a copy that ends at the first gap would lose
    // the second one.
    m.AddIE(ZV_IE_SIP_ROUTE, 2, "<sip:c>");
    // The addresses and ports are kept outside the elements, so a copy has to carry them over
    // separately.
    m.SetAddresses(0x0100007f, 5060, 0x0200007f, 6000);
}

TEST(SipMessage, CopyReproducesEveryValueAtItsIndex)
{
    sip_msg src, dst;
    FillSparse(src);
    // A value the source lacks: it must be gone afterwards, because Copy replaces the contents and
    // does not merge them.
    dst.AddIE(ZV_IE_SIP_CONTACT, 0, "<sip:stale@x>");
    ASSERT_EQ(dst.Copy(src), ZV_SIP_OK);
    EXPECT_FALSE(dst.HasIEValue(ZV_IE_SIP_CONTACT, 0));
    EXPECT_FALSE(dst.HasIEValue(ZV_IE_SIP_VIA_PARAM, 0));
    EXPECT_EQ(Get(dst, ZV_IE_SIP_VIA_PARAM, 1), "rport=5080");
    EXPECT_EQ(dst.CountIEValues(ZV_IE_SIP_ALLOW), 20);
    EXPECT_EQ(Get(dst, ZV_IE_SIP_ALLOW, 19), "M19");
    EXPECT_EQ(Get(dst, ZV_IE_SIP_ROUTE, 2), "<sip:c>");
    EXPECT_EQ(dst.src_ip, 0x0100007fu);
    EXPECT_EQ(dst.dst_port, 6000);

    // The same copy through the handle functions. The caller owns the allocated message and has to
    // free it.
    sip_msg* handle = nullptr;
    ASSERT_EQ(ZV_SIP_AllocMessage(&handle), 0);
    EXPECT_EQ(ZV_SIP_CopyMessage(handle, &src), 0);
    EXPECT_EQ(handle->CountIEValues(ZV_IE_SIP_ALLOW), 20);
    EXPECT_EQ(ZV_SIP_FreeMessage(handle), 0);
}

// Elements hold as many values as their highest index needs and are reused by later contents:
// a value far out on a fresh element, a copy into a message whose elements held longer lists, and
// the operations on indexes an element has no room for.
TEST(SipMessage, ValuesOfReusedAndSparseElementsStayExact)
{
    sip_msg m;
    ASSERT_EQ(m.AddIE(ZV_IE_SIP_ROUTE, 19, "<sip:last>"), ZV_SIP_OK);
    EXPECT_EQ(Get(m, ZV_IE_SIP_ROUTE, 19), "<sip:last>");
    EXPECT_FALSE(m.HasIEValue(ZV_IE_SIP_ROUTE, 0));
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_ROUTE), 0);  // values before the first empty one
    // Filling index 0 later must leave the value at 19 in place, whatever was done to make room
    // for it.
    ASSERT_EQ(m.AddIE(ZV_IE_SIP_ROUTE, 0, "<sip:first>"), ZV_SIP_OK);
    EXPECT_EQ(Get(m, ZV_IE_SIP_ROUTE, 19), "<sip:last>");
    EXPECT_EQ(m.AddIE(ZV_IE_SIP_ROUTE, 20, "x"), ZV_SIP_ERR_NO_SLOT);

    // One value on a new element: the indexes beyond it answer "not present", never read past.
    ASSERT_EQ(m.AddIE(ZV_IE_SIP_CONTACT, 0, "<sip:a@b>"), ZV_SIP_OK);
    EXPECT_EQ(m.RemoveIE(ZV_IE_SIP_CONTACT, 7), ZV_SIP_ERR_NOT_PRESENT);
    EXPECT_EQ(m.SetIE(ZV_IE_SIP_CONTACT, 5, "y"), ZV_SIP_ERR_NOT_PRESENT);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_CONTACT, 19), "");
    // Truncating beyond the values an element holds changes nothing.
    m.TruncateIE(ZV_IE_SIP_CONTACT, 3);
    EXPECT_EQ(Get(m, ZV_IE_SIP_CONTACT), "<sip:a@b>");
    // PutIE adds where SetIE was refused just above: it can write an index that has no value yet,
    // and the value at index 0 stays.
    ASSERT_EQ(m.PutIE(ZV_IE_SIP_CONTACT, 6, "<sip:c@d>"), ZV_SIP_OK);
    EXPECT_EQ(Get(m, ZV_IE_SIP_CONTACT, 6), "<sip:c@d>");
    EXPECT_EQ(Get(m, ZV_IE_SIP_CONTACT, 0), "<sip:a@b>");

    // A long list, then a short one copied over it, then the long one again: each copy holds its
    // source's values and nothing of the contents before.
    sip_msg longList, shortList, dst;
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(longList.AddIE(ZV_IE_SIP_RECORD_ROUTE, i, ("<sip:r" + std::to_string(i) + ">").c_str()), ZV_SIP_OK);
    // The short list has its value at index 1 and not 0, so the copy must also clear the index
    // before it.
    ASSERT_EQ(shortList.AddIE(ZV_IE_SIP_RECORD_ROUTE, 1, "<sip:only>"), ZV_SIP_OK);
    ASSERT_EQ(dst.Copy(longList), ZV_SIP_OK);
    ASSERT_EQ(dst.Copy(shortList), ZV_SIP_OK);
    EXPECT_EQ(Get(dst, ZV_IE_SIP_RECORD_ROUTE, 1), "<sip:only>");
    // Indexes 0, 2, 5 and 11 held values of the long list just before, and 19 lies beyond both
    // lists.
    for (int i : {0, 2, 5, 11, 19})
        EXPECT_FALSE(dst.HasIEValue(ZV_IE_SIP_RECORD_ROUTE, i)) << i;
    ASSERT_EQ(dst.Copy(longList), ZV_SIP_OK);
    EXPECT_EQ(dst.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 12);
    EXPECT_EQ(Get(dst, ZV_IE_SIP_RECORD_ROUTE, 11), "<sip:r11>");
    // Released messages give their elements to later ones: a fresh message sees none of it.
    {
        // The inner block ends the life of this message before the next one is made, so its
        // twelve-value element is free to be taken up again.
        sip_msg gone;
        ASSERT_EQ(gone.Copy(longList), ZV_SIP_OK);
    }
    sip_msg fresh;
    ASSERT_EQ(fresh.AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:new>"), ZV_SIP_OK);
    EXPECT_EQ(fresh.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 1);
    EXPECT_FALSE(fresh.HasIEValue(ZV_IE_SIP_RECORD_ROUTE, 1));
}

// The helper must give the same elements as Copy: a full list, the value after a gap and the
// parameter of the second Via at its own index.
TEST(SipMessage, CopyAllIEsCopiesAllTwentyValues)
{
    sip_msg src, dst;
    FillSparse(src);
    ASSERT_EQ(sip_CopyAllIEs(&src, &dst), 0);
    EXPECT_EQ(dst.CountIEValues(ZV_IE_SIP_ALLOW), 20);
    EXPECT_EQ(Get(dst, ZV_IE_SIP_ALLOW, 19), "M19");
    EXPECT_EQ(Get(dst, ZV_IE_SIP_ROUTE, 2), "<sip:c>");
    EXPECT_EQ(Get(dst, ZV_IE_SIP_VIA_PARAM, 1), "rport=5080");
}

TEST(SipMessage, ViaSetCopiedOverALongerOneLeavesNothingBehind)
{
    sip_msg longer, shorter;
    // Three Vias with three parts each are to be replaced by one Via with two parts, so both the
    // extra indexes and the extra part have to go.
    for (int i = 0; i < 3; i++) {
        longer.AddIE(ZV_IE_SIP_VIA_ADDRESS, i, ("10.0.0." + std::to_string(i + 1)).c_str());
        longer.AddIE(ZV_IE_SIP_VIA_BRANCH, i, ("z9hG4bKold" + std::to_string(i)).c_str());
        longer.AddIE(ZV_IE_SIP_VIA_RECEIVED, i, "received=1.1.1.1");
    }
    shorter.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "192.168.1.1");
    shorter.AddIE(ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bKnew");

    longer.CopyViaSet(shorter);
    // Each part is checked at both old indexes, since the parts are separate elements and one
    // could be shortened while another is not.
    for (uint32_t type : {ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_BRANCH, ZV_IE_SIP_VIA_RECEIVED})
        for (int i = 1; i < 3; i++)
            EXPECT_FALSE(longer.HasIEValue(type, i)) << sip_IEName(type) << " " << i;
    EXPECT_EQ(Get(longer, ZV_IE_SIP_VIA_BRANCH), "z9hG4bKnew");
    EXPECT_FALSE(longer.HasIEValue(ZV_IE_SIP_VIA_RECEIVED, 0)) << "the new first Via has no received";

    // Refilling index 1 later must not resurface the old third Via.
    longer.AddIE(ZV_IE_SIP_VIA_ADDRESS, 1, "10.9.9.9");
    // The count is 2, for the new first value and this one. An old value left at index 2 would
    // have stayed hidden behind the gap at 1 and would now make it 3.
    EXPECT_EQ(longer.CountIEValues(ZV_IE_SIP_VIA_ADDRESS), 2);

    // A source without Vias empties the set; it does not mean that there is nothing to do.
    sip_msg none;
    longer.CopyViaSet(none);
    EXPECT_EQ(longer.FindIE(ZV_IE_SIP_VIA_ADDRESS), nullptr);
}

// The usual case: a response made from its request already holds the request's Via set, and a
// copy over it changes only what differs.
TEST(SipMessage, ViaSetCopiedOverTheSameSetChangesOnlyWhatDiffers)
{
    sip_msg request, response;
    for (sip_msg* m : {&request, &response})
        for (int i = 0; i < 2; i++) {
            m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, i, "SIP/2.0/UDP");
            m->AddIE(ZV_IE_SIP_VIA_ADDRESS, i, ("10.0.0." + std::to_string(i + 1)).c_str());
            m->AddIE(ZV_IE_SIP_VIA_BRANCH, i, ("z9hG4bK" + std::to_string(i)).c_str());
        }
    // The two sets now differ in three ways: a part the response lacks, a part the request lacks,
    // and a branch with another text.
    request.AddIE(ZV_IE_SIP_VIA_RECEIVED, 1, "received=1.1.1.1");
    response.AddIE(ZV_IE_SIP_VIA_MADDR, 0, "maddr=224.0.0.1");
    response.SetIE(ZV_IE_SIP_VIA_BRANCH, 1, "z9hG4bKstale");

    response.CopyViaSet(request);
    for (uint32_t type : {ZV_IE_SIP_VIA_PROTOCOL, ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_BRANCH, ZV_IE_SIP_VIA_RECEIVED})
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(Get(response, type, i), Get(request, type, i)) << sip_IEName(type) << " " << i;
    EXPECT_FALSE(response.HasIEValue(ZV_IE_SIP_VIA_RECEIVED, 0)) << "index-aligned with the request's second Via";
    EXPECT_EQ(response.FindIE(ZV_IE_SIP_VIA_MADDR), nullptr) << "a part the request lacks goes";
    // A part that neither message holds must not appear as an empty element.
    EXPECT_EQ(response.FindIE(ZV_IE_SIP_VIA_CID), nullptr);
}

// The copy helpers return 0 when the value was copied and -1 when the source value is absent or
// the target index is out of range.
TEST(SipMessage, CopyHelpersAndTheirLogs)
{
    sip_msg src, dst;
    std::string xml(3000, 'x');
    src.AddIE(ZV_IE_SIP_XML_BODY, 0, xml.c_str());
    src.AddIE(ZV_IE_SIP_FROM, 0, "<sip:alice@a>");
    EXPECT_EQ(sip_CopyIE(&src, &dst, ZV_IE_SIP_XML_BODY, 0, 0), 0) << "a long body copies whole";
    // Read directly, because 3000 characters would not fit the buffer of Get.
    EXPECT_EQ(dst.GetIEValue(ZV_IE_SIP_XML_BODY), xml);
    // The extended helper takes a type for each side, here storing the sender's address under the
    // recipient's type.
    EXPECT_EQ(sip_CopyIEEx(&src, &dst, ZV_IE_SIP_FROM, ZV_IE_SIP_TO, 0, 0), 0);
    EXPECT_EQ(Get(dst, ZV_IE_SIP_TO), "<sip:alice@a>");
    EXPECT_EQ(sip_CopyIE(&src, &dst, ZV_IE_SIP_CALLID, 0, 0), -1);
    EXPECT_EQ(sip_CopyIEEx(&src, &dst, ZV_IE_SIP_FROM, ZV_IE_SIP_TO, 0, 25), -1);

    // Four old routes against two new ones: the target list has to be shortened as well as
    // overwritten, or the routes at 2 and 3 would remain in use.
    for (int i = 0; i < 4; i++)
        dst.AddIE(ZV_IE_SIP_ROUTE, i, "<sip:old>");
    src.AddIE(ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:p1;lr>");
    src.AddIE(ZV_IE_SIP_RECORD_ROUTE, 1, "<sip:p2;lr>");
    sip_CopyRecordRoute(&src, &dst, true);
    EXPECT_EQ(dst.CountIEValues(ZV_IE_SIP_ROUTE), 2);
    EXPECT_FALSE(dst.HasIEValue(ZV_IE_SIP_ROUTE, 3));
    // With the flag set, the routes keep the order of the recorded ones: the second recorded is
    // the second route.
    EXPECT_EQ(Get(dst, ZV_IE_SIP_ROUTE, 1), "<sip:p2;lr>");

    sip_CopyIEValues(&src, &dst, ZV_IE_SIP_RECORD_ROUTE);
    EXPECT_EQ(dst.CountIEValues(ZV_IE_SIP_RECORD_ROUTE), 2);
    sip_msg empty;
    // Copying an element that the source lacks removes it from the target, so the two agree
    // afterwards.
    sip_CopyIEValues(&empty, &dst, ZV_IE_SIP_RECORD_ROUTE);
    EXPECT_EQ(dst.FindIE(ZV_IE_SIP_RECORD_ROUTE), nullptr);
}

TEST(SipMessage, FillResponseHeaders)
{
    sip_msg req, resp;
    FillSparse(req);
    req.AddIE(ZV_IE_SIP_TO, 0, "<sip:bob@b>");
    req.AddIE(ZV_IE_SIP_TO_TAG, 0, "t1");
    req.AddIE(ZV_IE_SIP_FROM, 0, "<sip:alice@a>");
    // A null agent selects the default one. The Vias are taken over index by index, so the
    // parameter stays with the second.
    EXPECT_EQ(sip_FillResponseHeaders(&req, &resp, nullptr), 0);
    EXPECT_EQ(Get(resp, ZV_IE_SIP_RESPONSE_LINE_PROTVERSION), "SIP/2.0");
    EXPECT_EQ(Get(resp, ZV_IE_SIP_USER_AGENT), ZV_SIP_DEFAULT_USER_AGENT);
    EXPECT_EQ(Get(resp, ZV_IE_SIP_MAX_FORWARDS), "70");
    EXPECT_EQ(Get(resp, ZV_IE_SIP_VIA_ADDRESS, 1), "10.0.0.2:5080");
    EXPECT_EQ(Get(resp, ZV_IE_SIP_VIA_PARAM, 1), "rport=5080");
    EXPECT_FALSE(resp.HasIEValue(ZV_IE_SIP_VIA_PARAM, 0));
    // The request's tag is not carried into the response, though the request has one.
    EXPECT_FALSE(resp.HasIEValue(ZV_IE_SIP_TO_TAG, 0));

    sip_msg noVia, resp2;
    noVia.AddIE(ZV_IE_SIP_TO, 0, "<sip:bob@b>");
    // A request without a Via is reported as a failure, yet the agent has already been set by
    // then. A caller must not take -1 to mean that the response is unchanged.
    EXPECT_EQ(sip_FillResponseHeaders(&noVia, &resp2, "Agent/1"), -1);
    EXPECT_EQ(Get(resp2, ZV_IE_SIP_USER_AGENT), "Agent/1");

    sip_msg allow;
    sip_SetAllowList(&allow);
    // Nine methods fill indexes 0 to 8, so the last one is read at 8.
    EXPECT_EQ(allow.CountIEValues(ZV_IE_SIP_ALLOW), 9);
    EXPECT_EQ(Get(allow, ZV_IE_SIP_ALLOW, 8), "INFO");
}

TEST(SipAddress, ParseUri)
{
    // A null pointer stands for a part that the text does not have. The string check treats null
    // and an empty string as different, so the parser must give null for a missing part.
    struct Case {
        const char* text;
        const char* user;
        const char* host;
        const char* port;
    } cases[] = {
        {"sip:alice@10.0.0.1:5070;transport=udp", "alice", "10.0.0.1", "5070"},
        {"\"Alice\" <sip:alice@example.com>;tag=1", "alice", "example.com", nullptr},
        {"<sip:10.1.2.3:5062>", nullptr, "10.1.2.3", "5062"},
        {"sip:1001", "1001", nullptr, nullptr},
        {"<sip:bob@h;rinstance=abc>", "bob", "h", nullptr},
        {"<sips:carol@secure.example.com:5061>", "carol", "secure.example.com", "5061"},
        {"\"Dan\" <tel:+15551234567;phone-context=example>", "+15551234567", nullptr, nullptr},
        {"tel:5550100", "5550100", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        char text[256];
        // The parser takes writable text, so each literal is copied into an array first.
        strcpy(text, c.text);
        char *user, *host, *port;
        ASSERT_EQ(sip_ParseURI(text, &user, &host, &port), 1) << c.text;
        EXPECT_STREQ(user, c.user) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_STREQ(port, c.port) << c.text;
    }
    char* p;
    // Null text returns 0 before any result is needed, so one pointer can serve for all three
    // places.
    EXPECT_EQ(sip_ParseURI(nullptr, &p, &p, &p), 0);
}

// Name lookups go to a fake resolver: nothing leaves the machine.
bool FakeResolver(const char* name, uint32_t* address)
{
    if (strcmp(name, "pbx.example.net") != 0)
        return false;
    if (address)  // classification asks without a place for the address
        *address = 0x0a01a8c0;  // 192.168.1.10
    // A known name succeeds even without a place for the address, since classification needs just
    // the yes or no.
    return true;
}

TEST(SipAddress, HostKindAndResolve)
{
    // The resolver is shared by the whole process, so the previous one is kept and put back at the
    // end for the tests that follow.
    ZVHostResolver previous = ZVSetHostResolver(FakeResolver);
    int kind = 0;
    EXPECT_EQ(sip_HostKind(nullptr, &kind), 0);
    struct Case {
        const char* text;
        int kind;
        uint32_t address;
    } cases[] = {
        {"1001", 1, 0},
        {"127.0.0.1", 2, 0x0100007f},
        {"pbx.example.net", 2, 0x0a01a8c0},
        {"alice_smith", 1, 0},
        {"300.1.1.1", 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sip_HostKind(c.text, &kind), 1) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(sip_ResolveHost(c.text), c.address) << c.text;
    }
    EXPECT_EQ(sip_ResolveHost(""), 0u);
    EXPECT_TRUE(sip_IsAllDigits("0123"));
    // Empty text has no digit at all, so it does not count as all digits.
    EXPECT_FALSE(sip_IsAllDigits(""));
    EXPECT_FALSE(sip_IsAllDigits("12a"));
    EXPECT_FALSE(sip_IsAllDigits(nullptr));

    // A lone name that resolves becomes the host, unlike "sip:1001". This needs the fake resolver,
    // so it runs before the previous one is restored.
    char text[] = "sip:pbx.example.net";
    char *user, *host, *port;
    ASSERT_EQ(sip_ParseURI(text, &user, &host, &port), 1);
    EXPECT_EQ(user, nullptr);
    EXPECT_STREQ(host, "pbx.example.net");
    ZVSetHostResolver(previous);
}

// Plain words and names already in proper quotes pass unchanged. A comma, parentheses, a quote, a
// backslash or a byte outside ASCII makes the name quoted, with quotes and backslashes inside it
// escaped. A quote without its partner is ordinary text: it is escaped and the name is put in
// quotes. The address itself stays as it was.
TEST(SipAddress, DisplayNamesThatNeedQuotingAreQuoted)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<sip:a@b>", "<sip:a@b>"},
        {"sip:a@b", "sip:a@b"},
        {"Alice Smith <sip:a@b>", "Alice Smith <sip:a@b>"},
        {"\"Alice, Smith\" <sip:a@b>", "\"Alice, Smith\" <sip:a@b>"},
        {"\"A <x>\" <sip:a@b>", "\"A <x>\" <sip:a@b>"},
        {"Smith, Alice <sip:a@b>", "\"Smith, Alice\" <sip:a@b>"},
        {"Door (front) <sip:a@b>", "\"Door (front)\" <sip:a@b>"},
        {"Say \"hi\"\\ <sip:a@b>", "\"Say \\\"hi\\\"\\\\\" <sip:a@b>"},
        {"\"unterminated <sip:a@b>", "\"\\\"unterminated\" <sip:a@b>"},
        {"Jos\xc3\xa9 <sip:a@b>", "\"Jos\xc3\xa9\" <sip:a@b>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sip_QuoteDisplayName(c.in), c.out) << c.in;
}

}  // namespace
