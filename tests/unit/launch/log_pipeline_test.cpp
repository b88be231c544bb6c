// A game's output on its way to the page: readers over real pipes, the redaction of the
// token, the batcher's batches and the bounded buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "app/recording_handle.hpp"
#include "platform/json.hpp"
#include "records/launch/running.hpp"
#include "systems/launch/output.hpp"

namespace qelm::launch {
namespace {

using namespace std::chrono_literals;

// Collects lines in arrival order until next answers anything other than a line. Because no
// deadline is passed, it keeps waiting for as long as the channel keeps yielding lines.
std::vector<LogLine> drain(LogReceiver& rx) {
    std::vector<LogLine> out;
    // One LogLine is reused as next's out-parameter, and push_back stores a copy of it each round.
    LogLine l;
    while (rx.next(l, std::nullopt) == LogReceiver::Got::line) out.push_back(l);
    return out;
}

// Writes `bytes` into a pipe, closes it, and answers what one reader made of it.
std::vector<LogLine> read_through_pipe(const std::string& bytes, std::string token, Stream stream = Stream::out) {
    int fds[2];
    // EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The writer runs on its own thread because a pipe holds only a bounded amount; the 1 MiB
    // cases would block on write if nothing were reading yet. Closing the write end afterwards is
    // what gives the reader its end of file.
    std::thread writer([&, fd = fds[1]] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            // A write that returns 0 or -1 stops the loop. A partial write only advances `at`, and
            // the next round sends the rest.
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto [sender, receiver] = log_channel();
    // The empty braces are a default std::stop_token, which can never be stopped, so only end of
    // file on the pipe ends this reader. The sender is moved in, so this helper holds none of its
    // own.
    auto reader = spawn_output_reader(fds[0], stream, std::move(token), std::move(sender), {});
    // Draining comes before the wait and the join, so the reader is never blocked on a channel
    // nobody reads.
    auto lines = drain(receiver);
    reader.wait();
    writer.join();
    return lines;
}

// Rows cover both cases: a token shorter than 8 bytes, or an empty one, leaves the line unchanged.
// Matches are replaced left to right without overlap, so 12 'a's against an 8-'a' token gives one
// replacement and the last 4 'a's stay.
TEST(LogRedaction, TokensOfEightBytesOrMoreAreReplacedEverywhere) {
    struct Row {
        std::string line, token, want;
    } rows[] = {
        {"a 12345678 b 12345678", "12345678", "a <redacted> b <redacted>"},
        {"1234567812345678", "12345678", "<redacted><redacted>"},
        {"a 1234567 b", "1234567", "a 1234567 b"},
        {"anything", "", "anything"},
        {"aaaaaaaaaaaa", "aaaaaaaa", "<redacted>aaaa"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(redact_secret(r.line, r.token), r.want);
    }
}

TEST(LogReader, LinesAreDecodedTrimmedAndRedacted) {
    std::string token = "tok-SECRET-123";
    // Trace: "abc\r\r\n" loses both trailing CRs. "a\rb" keeps its inner CR. "\n" and "\r\n" give
    // two empty lines. The invalid byte becomes the replacement character's UTF-8 bytes. Both
    // token copies are redacted, and "end", with no newline, still comes out at end of file.
    auto lines = read_through_pipe("abc\r\r\na\rb\n\n\r\nbad:\xff!\nt=" + token + "," + token + "\nend", token);
    std::vector<LogLine> want{{Stream::out, "abc"},
                              {Stream::out, "a\rb"},
                              {Stream::out, ""},
                              {Stream::out, ""},
                              {Stream::out, "bad:\xEF\xBF\xBD!"},
                              {Stream::out, "t=<redacted>,<redacted>"},
                              {Stream::out, "end"}};
    EXPECT_EQ(lines, want);
    // With an empty token nothing is redacted, and the stream tag passed in is carried onto each
    // line.
    EXPECT_EQ(read_through_pipe("oops\n", "", Stream::err), (std::vector<LogLine>{{Stream::err, "oops"}}));
}

TEST(LogReader, AnEndlessLineIsCutAtOneMebibyteWithoutAPieceOfTheToken) {
    // The cap is 1 << 20 = 1048576 bytes of kept text per line.
    constexpr std::size_t cap = 1 << 20;
    std::string token = "0123456789abcdef";
    // The token straddles the cut, then a normal line follows.
    std::string head(cap - 5, 'x');
    // head is cap - 5 bytes, so five bytes of the token would still fit under the cap. The
    // expected text is exactly head: the partial token is dropped with the rest of the line up to
    // its newline, and "next" arrives as its own line.
    auto lines = read_through_pipe(head + token + std::string(3000, 'y') + "\nnext\n", token);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, head);
    EXPECT_EQ(lines[1].text, "next");

    // A token wholly inside the kept part is redacted before the cut.
    std::string early = "see " + token + " ";
    // The prefix "see " + token + " " is 21 bytes, so the line exceeds the cap by 21. Redaction
    // has to happen before the cut for the text to begin "see <redacted> zzz" and hold no fragment
    // of the token.
    lines = read_through_pipe(early + std::string(cap, 'z') + "\n", token);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.starts_with("see <redacted> zzz"));
    EXPECT_LE(lines[0].text.size(), cap);
    EXPECT_EQ(lines[0].text.find("0123"), std::string::npos);
}

TEST(LogReader, AStopEndsAReaderWhosePipeStaysOpen) {
    // As when a process the game left behind keeps the pipe: only the stop can end the reader,
    // whether it comes while the reader waits or before it starts.
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "stopped before the start" : "stopped while waiting");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::stop_source stop;
        // Stopping before spawn_output_reader runs checks that a stop already requested is
        // honoured, not only one that arrives later.
        if (early) stop.request_stop();
        auto [sender, receiver] = log_channel();
        auto reader = spawn_output_reader(fds[0], Stream::out, "", std::move(sender), stop.get_token());
        if (!early) {
            // Receiving "seen" first proves the reader is blocked in a live read before the stop
            // comes.
            ASSERT_EQ(::write(fds[1], "seen\n", 5), 5);
            LogLine line;
            ASSERT_EQ(receiver.next(line, std::nullopt), LogReceiver::Got::line);
            EXPECT_EQ(line.text, "seen");
            stop.request_stop();
        }
        // The write end is still open here, so the reader can only be ready within 10 s because of
        // the stop.
        EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
        ::close(fds[1]);
    }
}

TEST(LogBatcher, AThousandQueuedLinesGoOutAsFourHundredFourHundredAndTwoHundred) {
    auto app = std::make_shared<app::RecordingHandle>();
    auto buffer = std::make_shared<LogBuffer>();
    auto [sender, receiver] = log_channel();
    std::vector<LogLine> queued;
    // All 1000 lines are queued before the batcher exists, so the batch sizes depend on how many
    // lines each batch takes, not on timing between sends.
    for (int i = 0; i < 1000; ++i) queued.push_back({Stream::out, std::to_string(i)});
    sender.send_all(queued);
    auto batcher = spawn_log_batcher(app, "abc", buffer, std::move(receiver));

    // The channel stays open: the last batch goes out at its deadline.
    auto third = app->wait_for_event([](const auto&) { return true; }, 2, 10s);
    // The channel still has its sender, so the third event can only go out through its deadline,
    // not because the channel closed.
    ASSERT_TRUE(third);
    auto events = app->events();
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::size_t> sizes;
    int next = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.name, "game://log");
        EXPECT_EQ(e.payload["instance_id"], "abc");
        sizes.push_back(e.payload["lines"].size());
        // Texts must run 0 to 999 in order across all three events, with no line lost or repeated
        // between batches.
        for (const auto& l : e.payload["lines"]) EXPECT_EQ(l["text"], std::to_string(next++));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 400, 200}));
    // The line object is serialized with "stream" before "text", and the stream is written as its
    // name.
    EXPECT_EQ(json::write(events[0].payload["lines"][0]), R"({"stream":"out","text":"0"})");
    // The buffer receives every line, not only those of one batch.
    EXPECT_EQ(buffer->copy().size(), 1000u);

    { LogSender closing = std::move(sender); }
    // The block above destroys the only sender, so wait returns once the batcher sees the channel
    // close. The event count staying at 3 shows the close sends no empty batch.
    batcher.wait();
    EXPECT_EQ(app->events().size(), 3u);
}

TEST(LogBatcher, ThePayloadTextIsTheValueAsWritten) {
    std::vector<LogLine> lines{{Stream::launcher, "Launching /x (stable 1)"},
                               {Stream::out, "quote \" back \\ tab \t cr \r bell \x07 del \x7f \xC3\xA9"},
                               {Stream::err, ""}};
    // The hand-built text must equal json::write byte for byte, including quotes, backslash, tab,
    // CR, control bytes, DEL and multibyte UTF-8.
    EXPECT_EQ(log_payload_text("0a1b2c3d4e", lines), json::write(log_payload("0a1b2c3d4e", lines)));
    EXPECT_EQ(log_payload_text("x", {}), R"({"instance_id":"x","lines":[]})");
    // Every ASCII byte at every place of a word, since long runs are scanned a word at a time.
    std::vector<LogLine> each;
    // 128 ASCII values times 17 positions gives 2176 lines of 40 bytes. Each byte value is thus
    // placed at every offset from 0 to 16 of the line.
    for (int c = 0; c < 0x80; ++c)
        for (std::size_t at = 0; at < 17; ++at) {
            std::string text(40, 'x');
            text[at] = static_cast<char>(c);
            each.push_back({Stream::out, text});
        }
    EXPECT_EQ(log_payload_text("y", each), json::write(log_payload("y", each)));
}

TEST(LogBuffer, KeepsTheNewestFiveThousandLines) {
    LogBuffer buffer;
    std::vector<LogLine> batch;
    for (int i = 1; i <= 12000; ++i) {
        batch.push_back({Stream::out, std::to_string(i)});
        // std::exchange hands over the full batch and leaves `batch` empty for the next 400.
        if (batch.size() == 400) buffer.append(std::exchange(batch, {}));
    }
    // 12000 is a multiple of 400, so this appends an empty batch, which must not change the
    // contents. The newest 5000 are 12000 - 5000 + 1 = 7001 through 12000.
    buffer.append(batch);
    auto lines = buffer.copy();
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_EQ(lines.front().text, "7001");
    EXPECT_EQ(lines.back().text, "12000");
}

// A full buffer reuses its oldest strings: every new line must still come out whole and alone.
TEST(LogBuffer, LinesHandedOverInOneBufferReplaceTheOldestExactly) {
    LogBuffer buffer;
    LogLines first;
    // 5000 lines of 200 'a's plus an index fill the buffer exactly, so each later line displaces
    // the oldest.
    for (int i = 0; i < 5000; ++i) first.push(Stream::out, std::string(200, 'a') + std::to_string(i));
    buffer.append(first);
    LogLines next;
    std::vector<LogLine> want;
    for (int i = 0; i < 450; ++i) {
        // Every third line is empty and the rest hold quotes, with streams alternating. This makes
        // longer reused strings receive shorter or empty text.
        std::string text = i % 3 == 0 ? "" : "line \"" + std::to_string(i) + "\"";
        Stream stream = i % 2 ? Stream::err : Stream::out;
        next.push(stream, text);
        want.push_back({stream, text});
    }
    buffer.append(next);
    auto lines = buffer.copy();
    ASSERT_EQ(lines.size(), 5000u);
    // Appending 450 lines drops indexes 0 to 449, so the oldest kept line is index 450.
    EXPECT_EQ(lines.front().text, std::string(200, 'a') + "450");
    EXPECT_EQ(std::vector<LogLine>(lines.end() - 450, lines.end()), want);
    // The batch form built from LogLines must give the same text as the vector-based payload.
    EXPECT_EQ(log_batch_text("z", next), log_payload_text("z", want));
}

}  // namespace
}  // namespace qelm::launch
