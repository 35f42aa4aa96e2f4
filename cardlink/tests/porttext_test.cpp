// What a reader's port text means, as the programs and sitedb read it.
#include "cardlink/porttext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace cardlink;

namespace {

// Two messages tell the failures apart. Text that reads as a whole number outside 0 to 65535 is
// "not a valid port number", while text that does not read as one is "not a valid integer value".
// The twenty nines count as the second kind.
TEST(ResolvePort, NumbersAndServiceNames) {
    const struct {
        const char* text;
        std::uint16_t port;
        const char* error;  // the ConversionError's message, or nullptr
    } rows[] = {
        {"http", 80, nullptr},
        {"ssh", 22, nullptr},
        {"5005", 5005, nullptr},
        {"+5005", 5005, nullptr},
        {"65535", 65535, nullptr},
        {"0", 0, nullptr},
        {"", 0, "'' is not a valid integer value"},
        {"65536", 0, "'65536' is not a valid port number"},
        {"-1", 0, "'-1' is not a valid port number"},
        {"12ab", 0, "'12ab' is not a valid integer value"},
        {"80 ", 0, "'80 ' is not a valid integer value"},
        {"99999999999999999999", 0, "'99999999999999999999' is not a valid integer value"},
        {"no-such-service", 0, "'no-such-service' is not a valid integer value"},
    };
    for (const auto& row : rows) {
        // The quotes make the empty text and the trailing space of "80 " visible in a failure
        // report.
        SCOPED_TRACE('"' + std::string(row.text) + '"');
        if (row.error == nullptr) {
            EXPECT_EQ(ResolvePort(row.text), row.port);
            continue;
        }
        // EXPECT_THROW would check only the type; the catch also compares the message.
        try {
            ResolvePort(row.text);
            ADD_FAILURE() << "no ConversionError";
        } catch (const ConversionError& error) {
            EXPECT_STREQ(error.what(), row.error);
        }
    }
}

// sitedb reads a port number with these and applies a range of its own.
TEST(PortTextNumber, TakesDecimalNumbersOfAnySize) {
    // A leading zero does not mean octal, and 70000 is still a number here: the port range is left
    // to IsPortNumber.
    EXPECT_EQ(PortTextNumber("04371"), 4371);
    EXPECT_EQ(PortTextNumber("70000"), 70000);
    EXPECT_EQ(PortTextNumber("-1"), -1);
    EXPECT_EQ(PortTextNumber("http"), std::nullopt);
    EXPECT_EQ(PortTextNumber(" 80"), std::nullopt);
    EXPECT_FALSE(IsPortNumber(-1));
    EXPECT_TRUE(IsPortNumber(0));
    EXPECT_TRUE(IsPortNumber(65535));
    EXPECT_FALSE(IsPortNumber(65536));
}

// Readers are connected from several threads; each lookup must see its own answer.
TEST(ServicePort, LooksUpFromSeveralThreadsAtOnce) {
    const struct {
        const char* name;
        std::uint16_t port;
    } services[] = {{"http", 80}, {"ssh", 22}, {"smtp", 25}, {"https", 443}};
    // Each thread counts in its own element of a vector that is already full size, so the counters
    // need no lock. They are read only after the joins.
    std::vector<int> wrong(std::size(services), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::size(services); ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (ServicePort(services[t].name) != services[t].port) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < std::size(services); ++t) {
        EXPECT_EQ(wrong[t], 0) << services[t].name;
    }
    EXPECT_EQ(ServicePort("no-such-service"), std::nullopt);
    EXPECT_EQ(ServicePort(""), std::nullopt);
}

}  // namespace
