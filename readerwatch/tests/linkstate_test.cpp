// The pauses between tries and the life of one link, input by input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readerwatch/linkstate.h"

using namespace readerwatch;

namespace {

// Drives the pause counter and the link state by plain method calls, with no socket, timer or
// reader, so each result depends on nothing but the inputs given before it. A story is a list of
// inputs, each with the text expected back: Apply turns an input into one call on the link,
// Describe writes the returned steps as words, and the test compares the two. The link keeps its
// state from one input to the next, so the order of the entries in a story is part of what is
// tested.
TEST(ReconnectPause, DoublesUpToAMinuteAndStartsOverAfterReset) {
    ReconnectPause pause;
    std::vector<int> taken;
    for (int i = 0; i < 9; ++i) taken.push_back(pause.Take());
    EXPECT_EQ(taken, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    pause.Reset();
    EXPECT_EQ(pause.Take(), 1000);
    EXPECT_EQ(pause.Due(), 2000);
}

// The steps of one input, written out: "close lost(why) connect wait 2000".
std::string Describe(const LinkState::Steps& steps) {
    // The order of the words is fixed here and not by the link: Steps only says which steps are
    // wanted. Moving one of these blocks changes the expected texts of the stories.
    std::string text;
    const auto add = [&text](const std::string& word) {
        if (!text.empty()) text += ' ';
        text += word;
    };
    if (steps.close) add("close");
    // The reason is written only beside an announcement, so a quiet failure reads "close wait
    // 2000" whatever reason was passed in.
    if (steps.announce) {
        add(std::string(KindName(*steps.announce)) + "(" + steps.reason.toStdString() + ")");
    }
    if (steps.connect) add("connect");
    if (steps.probe) add("probe");
    // An unset wait adds nothing, while a wait of 0 would show as "wait 0".
    if (steps.waitMs) add("wait " + std::to_string(*steps.waitMs));
    // An input that asks for nothing gives "-", so a story has to state that silence outright.
    return text.empty() ? "-" : text;
}

enum class Input { Start, Up, Failed, Heard, Lost, Unanswered, PauseOver, Release, Retake, Stop };

struct Step {
    Input input;
    const char* expected;
};

struct StoryCase {
    const char* name;
    std::vector<Step> steps;
};

// The reasons passed in are fixed, so a story can tell where a text came from: "harvest done" is
// handed over by Retake, while "watch started" and "reconnected" appear in no call here and are
// the link's own.
std::string Apply(LinkState& link, Input input) {
    switch (input) {
        case Input::Start:
            return Describe(link.Start());
        case Input::Up:
            return Describe(link.ConnectSucceeded());
        case Input::Failed:
            return Describe(link.ConnectFailed("connection refused"));
        case Input::Heard:
            return Describe(link.Heard());
        case Input::Lost:
            return Describe(link.Lost("connection closed by the reader"));
        case Input::Unanswered:
            return Describe(link.Unanswered("answers nothing"));
        case Input::PauseOver:
            return Describe(link.PauseOver());
        case Input::Release:
            return Describe(link.Release("harvest"));
        case Input::Retake:
            return Describe(link.Retake("harvest done"));
        case Input::Stop:
            return Describe(link.Stop("watch stopped"));
    }
    // Reached only by a value outside the enumerators. Describe never returns an empty text, so
    // this matches no expected one.
    return "";
}

TEST(LinkState, Stories) {
    using enum Input;
    // Two rules are easiest to see in the numbers. A release and retake starts the pauses over:
    // after waits of 1000 and 2000, the next failure waits 1000, not 4000. After an unanswered
    // link, a connect alone does not: Up gives "probe", and the waits run on through 2000, 4000
    // and 8000 until Heard brings "connected(reconnected)", after which a loss waits 1000 again.
    const StoryCase stories[] = {
        {"UpAtOnce", {{Start, "connect"}, {Up, "connected(watch started)"}}},
        {"UnreachableAtStartIsToldOnceThenTriedQuietlyWithGrowingPauses",
         {{Start, "connect"},
          {Failed, "close lost(connection refused) wait 1000"},
          {PauseOver, "connect"},
          {Failed, "close wait 2000"},
          {PauseOver, "connect"},
          {Failed, "close wait 4000"},
          {PauseOver, "connect"},
          {Up, "connected(reconnected)"}}},
        {"ARestartingReaderStartsAt1sEachTimeItWasUp",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Lost, "close lost(connection closed by the reader) wait 1000"},
          {PauseOver, "connect"},
          {Failed, "close wait 2000"},
          {PauseOver, "connect"},
          {Up, "connected(reconnected)"},
          {Lost, "close lost(connection closed by the reader) wait 1000"},
          {PauseOver, "connect"},
          {Up, "connected(reconnected)"}}},
        {"ReleasedWhileUpIsToldAndNotTriedUntilRetaken",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Release, "close lost(harvest)"},
          {PauseOver, "-"},
          {Lost, "-"},
          {Release, "-"},
          {Retake, "connect"},
          {Up, "connected(harvest done)"}}},
        {"ReleasedWhileWaitingIsQuietAndRetakeStartsAt1sQuietly",
         {{Start, "connect"},
          {Failed, "close lost(connection refused) wait 1000"},
          {PauseOver, "connect"},
          {Failed, "close wait 2000"},
          {Release, "close"},
          {Retake, "connect"},
          {Failed, "close wait 1000"},
          {Release, "close"},
          {Retake, "connect"},
          {Failed, "close wait 1000"},
          {PauseOver, "connect"},
          {Up, "connected(reconnected)"}}},
        {"AFailureAfterARetakeOfAReaderThatWasUpIsToldOnce",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Release, "close lost(harvest)"},
          {Retake, "connect"},
          {Failed, "close lost(connection refused) wait 1000"},
          {Release, "close"},
          {Retake, "connect"},
          {Failed, "close wait 1000"}}},
        {"AReaderThatAnswersNothingIsToldOnceAndHeardOutQuietlyUntilItSpeaks",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Unanswered, "close lost(answers nothing) wait 1000"},
          {PauseOver, "connect"},
          {Up, "probe"},
          {Unanswered, "close wait 2000"},
          {PauseOver, "connect"},
          {Up, "probe"},
          {Lost, "close wait 4000"},
          {PauseOver, "connect"},
          {Failed, "close wait 8000"},
          {PauseOver, "connect"},
          {Up, "probe"},
          {Heard, "connected(reconnected)"},
          {Heard, "-"},
          {Lost, "close lost(connection closed by the reader) wait 1000"},
          {PauseOver, "connect"},
          {Up, "connected(reconnected)"}}},
        {"AReaderThatAnswersNothingStaysSoAcrossAHandOver",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Unanswered, "close lost(answers nothing) wait 1000"},
          {PauseOver, "connect"},
          {Up, "probe"},
          {Release, "close"},
          {Retake, "connect"},
          {Up, "probe"},
          {Stop, "close"},
          {Heard, "-"}}},
        {"ReleasedWhileConnectingGivesTheConnectUp",
         {{Start, "connect"}, {Release, "close"}, {Up, "-"}, {Retake, "connect"}}},
        {"RetakeOfAReaderNotReleasedDoesNothing",
         {{Start, "connect"}, {Up, "connected(watch started)"}, {Retake, "-"}}},
        {"StopTellsALinkThatWasUp",
         {{Start, "connect"},
          {Up, "connected(watch started)"},
          {Stop, "close lost(watch stopped)"},
          {PauseOver, "-"}}},
        {"StopOfALinkThatWasDownIsQuiet",
         {{Start, "connect"},
          {Failed, "close lost(connection refused) wait 1000"},
          {Stop, "close"}}},
    };
    for (const StoryCase& story : stories) {
        // A fresh link for each story keeps them independent. Within a story a mismatch does not
        // end the run, so later mismatches may merely follow from the first.
        LinkState link;
        int n = 0;
        for (const Step& step : story.steps) {
            EXPECT_EQ(Apply(link, step.input), step.expected) << story.name << ", step " << ++n;
        }
    }
}

}  // namespace
