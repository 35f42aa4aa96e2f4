// A reader's name, "HOST:PORT", and the same text read back (readerwatch --reader).
#include "site/readersrow.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using site::ReaderAddress;

TEST(ReaderAddress, ItsKeyReadsBackAtTheLastColonAndAnEmptyPartIsRefused) {
    struct Case {
        const char* text;
        // An empty optional marks a text that Parse must refuse.
        std::optional<ReaderAddress> read;
    };
    const Case cases[] = {
        {"10.0.0.5:4370", ReaderAddress{"10.0.0.5", "4370"}},
        {"door-1.site:reader", ReaderAddress{"door-1.site", "reader"}},  // a service name
        {"::1:4370", ReaderAddress{"::1", "4370"}},                      // a host with colons
        {"10.0.0.5", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {":4370", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ReaderAddress> read = ReaderAddress::Parse(QString::fromUtf8(c.text));
        ASSERT_EQ(read.has_value(), c.read.has_value());
        // The assertion above has made sure that both sides are empty or both are set, so past
        // this line c.read holds a value to compare with.
        if (!read) continue;
        EXPECT_EQ(read->host, c.read->host);
        EXPECT_EQ(read->port, c.read->port);
        // Host and port must join into the whole text again: "::1:4370" splits into "::1" and
        // "4370", and Key puts the one colon back between them.
        EXPECT_EQ(read->Key(), QString::fromUtf8(c.text));
    }
}

}  // namespace
