/*
 * Checks ParsePresenterCommand on star-separated command text. The leading keyword picks the kind,
 * and RequestControl records a role and a grant state. InputEvent walks its event tokens and their
 * numeric arguments. The sender comes from the last qid field.
 */
#include <gtest/gtest.h>

#include "engine/stream/TextCommand.h"

using namespace plexon::stream;
using Kind = PresenterCommand::Kind;
using T = InputEventType;

TEST(PresenterCommandParser, RecognisesCommandsByLeadingKeyword) {
    struct Case {
        const char* text;
        Kind kind;
        const char* name;
        // grantState is 1 when a role= field is present, even an empty one, and 2 when it is
        // missing. It is 0 for every kind other than RequestControl.
        int grantState;
    } cases[] = {
        {"FullUpdateRequested*qid=3", Kind::kFullUpdateRequested, "", 0},
        {"RequestControl*role=guest*qid=3", Kind::kRequestControl, "guest", 1},
        {"RequestControl*role=", Kind::kRequestControl, "", 1},
        {"RequestControl*qid=3", Kind::kRequestControl, "", 2},
        {"requestcontrol*role=x", Kind::kOther, "", 0},  // keywords are case-sensitive
        {"Hello", Kind::kOther, "", 0},
        {"", Kind::kEmpty, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PresenterCommand command = ParsePresenterCommand(c.text);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.name, c.name);
        EXPECT_EQ(command.grantState, c.grantState);
    }
}

TEST(PresenterCommandParser, WalksInputEventsInOrder) {
    // mm takes two arguments, win and cad take none, and the other events take one each. In
    // "mm*5*x*bc*1" the x spoils the move, which is dropped, and bc 1 is still read. 99999999999
    // does not fit an int, so that wheel event is dropped too.
    struct Case {
        const char* text;
        std::vector<InputEvent> events;
    } cases[] = {
        {"InputEvent*role=guest*mm*120*45*bc*1*qid=3", {{T::kMove, 120, 45}, {T::kButtonClick, 1}}},
        {"InputEvent*role=g*kd*65*ku*65*bd*3*bu*3*mw*-2*win*cad*qid=1",
         {{T::kKeyDown, 65},
          {T::kKeyUp, 65},
          {T::kButtonDown, 3},
          {T::kButtonUp, 3},
          {T::kWheel, -2},
          {T::kStartMenu},
          {T::kSecureAttention}}},
        // Event names compare without regard to case.
        {"InputEvent*role=g*KD*13*Mm*1*2", {{T::kKeyDown, 13}, {T::kMove, 1, 2}}},
        // A bad argument drops only its event; the walk goes on behind it.
        {"InputEvent*role=guest*kd*abc*ku*65*qid=3", {{T::kKeyUp, 65}}},
        {"InputEvent*role=guest*mm*5*x*bc*1", {{T::kButtonClick, 1}}},
        {"InputEvent*role=guest*mw*99999999999*kd*1", {{T::kKeyDown, 1}}},
        // A missing argument ends the walk.
        {"InputEvent*role=guest*mm*10", {}},
        {"InputEvent*role=guest*kd*65*kd", {{T::kKeyDown, 65}}},
        {"InputEvent", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PresenterCommand command = ParsePresenterCommand(c.text);
        EXPECT_EQ(command.kind, Kind::kInputEvent);
        EXPECT_EQ(command.events, c.events);
    }
}

TEST(PresenterCommandParser, SenderIsTheQidItsTransportAppendedLast) {
    const struct {
        const char* text;
        // Only the final qid= field counts. A missing, negative or non-numeric one gives 0, and
        // role=qid is not a qid field.
        int qid;
    } cases[] = {
        {"InputEvent*role=guest*mm*1*2*qid=77", 77},
        {"InputEvent*role=qid*kd*65*qid=5*qid=81", 81},  // the last one is the transport's
        {"RequestControl*role=guest*qid=12", 12},
        {"InputEvent*role=guest*mm*1*2", 0},
        {"InputEvent*role=guest*qid=-4", 0},
        {"InputEvent*role=guest*qid=x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParsePresenterCommand(c.text).senderQid, c.qid);
    }
}
