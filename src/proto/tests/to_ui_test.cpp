// Engine lines: golden texts, every variant read back, what the reader accepts and refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "proto/codec.hpp"
#include "proto/tests/fixtures.hpp"
#include "util/process.hpp"

namespace kv::proto {
namespace {

using testing::to_ui_error;

// Checks the text lines that carry the engine's messages, both as written and as read. Golden
// tests compare the writer's output with fixed text, round trips encode a message and expect an
// equal one back, and reader tests alter valid text and expect either a known message or one exact
// error. The helpers encode(), decode() and text_of() report a failed conversion and let the test
// run on, while with_transfer() and with_meter() wrap a single record into a Frames line. The
// reader is looser than the writer: it takes fields in any order, record names and unknown fields,
// where the writer keeps to one form.
constexpr float inf = std::numeric_limits<float>::infinity();

// The exact record of a run before its streams open, with the default coherence threshold.
const std::string kFreshRun =
    "(points:[],accumulated:[],accumulating:false,fill:(0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0),"
    "ir:[],ir_ms:0.0,arrivals:[],spectrum:[],harmonics:[],frame:0,sample_rate:0,delay_samples:0,"
    "gate:0.7,found_delay:None,found_quality:0.0,frames:0,mic_db:0.0,ref_db:0.0,"
    "status:\"Opening input\",subject:\"\",warning:false,running:true,lost:false)";

// A line that can't be read fails the test here, with its first 300 characters and the reader's
// error. The caller then gets a default ToUi, because the ASSERT macros of gtest can't leave a
// function that returns a value; later checks must cope with that default.
ToUi decode(std::string_view line) {
    auto r = ToUi::from_line(line);
    EXPECT_TRUE(r.ok()) << line.substr(0, 300) << "\n  -> " << (r ? "" : r.error());
    return r ? std::move(*r) : ToUi{};
}

// A failed write is reported and gives an empty string, so a comparison that follows fails as well
// instead of touching a missing value.
std::string encode(const ToUi& m) {
    auto r = m.to_line();
    EXPECT_TRUE(r.ok());
    return r ? *r : std::string();
}

// Writes a bare record, without the variant name around it and without the newline that ends a
// line from to_line(). The result can be placed inside with_transfer() or with_meter(), or edited
// with replaced().
template <class T>
std::string text_of(const T& v) {
    auto r = ron::to_string(v);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::string();
}

// The record goes in with its own parentheses, or with a name in front of them, so tests can pass
// text that no writer would produce. The line has no newline at its end, which the reader accepts.
std::string with_transfer(const std::string& record) {
    return "Frames((transfer:Some(" + record + "),meter:None))";
}
std::string with_meter(const std::string& record) {
    return "Frames((transfer:None,meter:Some(" + record + ")))";
}

// Changes the first match only. A pattern that isn't found fails the test: otherwise a changed
// fixture would leave the text as it was, and a test for a refused line would be reading a valid
// one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The message of an error after its "line:column: " or "line:column-line:column: " position.
std::string message_of(const std::string& error) {
    // Group 1 is the position, group 2 its optional end, and group 3 the message, so "1:23:
    // Expected option" gives "Expected option".
    static const std::regex positioned(R"(^(\d+:\d+(-\d+:\d+)?): (.*)$)");
    std::smatch m;
    // The prefix makes the comparison in the caller fail, so an error that has lost its position
    // can't pass for a correct one.
    if (!std::regex_match(error, m, positioned)) return "(no position) " + error;
    return m[3];
}

TEST(EngineLine, GoldenLines) {
    EXPECT_EQ(encode(Hello{9, 1700000000, 4242}),
              "Hello((version:9,exe_mtime:1700000000,pid:4242))\n");
    EXPECT_EQ(encode(Frames{}), "Frames((transfer:None,meter:None))\n");
    EXPECT_EQ(text_of(testing::fresh_snapshot()), kFreshRun);
    // Whole-number floats carry ".0"; integers never do.
    const std::string full = text_of(testing::full_snapshot());
    // Each part begins with a comma or a parenthesis, and so matches from the start of a field or
    // record. They show a float with its ".0" beside an integer without it, an option written as
    // Some, and a list of pairs.
    for (const char* part : {",ir_ms:80.0,", ",frame:32768,", ",found_delay:Some(481),",
                             ",harmonics:[(2,-38.5),(3,-51.0),(4,-60.0),(5,-72.5)],",
                             "(freq:20.0,mag_db:-70.0,phase_deg:0.0,coherence:1.0)"}) {
        EXPECT_NE(full.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(encode(Frames{testing::fresh_snapshot(), std::nullopt}),
              with_transfer(kFreshRun) + "\n");
    EXPECT_EQ(encode(to_ui::Exported{"Main PA", Err{"no config folder"}}),
              "Exported(name:\"Main PA\",data:Err(\"no config folder\"))\n");
    EXPECT_EQ(encode(to_ui::Exported{"Main PA", std::string("H4sI")}),
              "Exported(name:\"Main PA\",data:Ok(\"H4sI\"))\n");
    // A variant without content is its bare name. One that holds a record has two pairs of
    // parentheses, as in Run((...)), and one with fields of its own has a single pair, as in
    // Devices(inputs:...,outputs:...).
    EXPECT_EQ(encode(to_ui::Delta{3, delta::Stopping{}}), "Delta(ack:3,delta:Stopping)\n");
    EXPECT_EQ(encode(to_ui::Delta{0, delta::Run{proto::Run{}}}),
              "Delta(ack:0,delta:Run((running:false,finding:false,lost:false,status:\"Stopped\","
              "warning:false,pending:false)))\n");
    EXPECT_EQ(encode(to_ui::Delta{17, delta::File{{"Show", true}}}),
              "Delta(ack:17,delta:File((name:\"Show\",dirty:true)))\n");
    EXPECT_EQ(encode(to_ui::Delta{0, delta::Projects{{"A", "B"}}}),
              "Delta(ack:0,delta:Projects([\"A\",\"B\"]))\n");
    EXPECT_EQ(encode(to_ui::Delta{0, delta::MicCals{}}), "Delta(ack:0,delta:MicCals([]))\n");
    EXPECT_EQ(encode(to_ui::Delta{0, delta::Notice{"Nothing captured, press Enter again"}}),
              "Delta(ack:0,delta:Notice(\"Nothing captured, press Enter again\"))\n");
    // A default project and file are written out in full: empty lists and strings stay on the line
    // and aren't left out.
    EXPECT_EQ(encode(to_ui::Delta{0, delta::Loaded{}}),
              "Delta(ack:0,delta:Loaded(project:(sources:[],traces:[],design:(sources:[]),"
              "position:\"\"),file:(name:\"\",dirty:false)))\n");
}

TEST(EngineLine, DeviceListsAndMeterFramesInTheirExactForm) {
    EXPECT_EQ(text_of(DeviceList{}), "[]");
    // Hosts and their devices are pairs in a list, not a map, so their order is kept on the line.
    // Quotes inside a name are escaped, and a device without known rates keeps an empty by_rate.
    EXPECT_EQ(text_of(testing::two_hosts()),
              "[(\"ALSA\",[(id:\"alsa:hw:CARD=USB,DEV=0\",name:\"USB Audio\",channels:2,"
              "by_rate:[(44100,2),(48000,2)])]),"
              "(\"PulseAudio\",[(id:\"pulse:alsa_input.usb-0\",name:\"Scarlett \\\"2i2\\\"\","
              "channels:2,by_rate:[(48000,2),(96000,2)]),"
              "(id:\"pulse:monitor\",name:\"Monitor\",channels:0,by_rate:[])])]");
    const DeviceList pulse_only = {
        {"PulseAudio", {testing::device("pulse:x", "X", 1, {{48000, 1}})}}};
    EXPECT_EQ(encode(to_ui::Delta{0, delta::Devices{{}, pulse_only}}),
              "Delta(ack:0,delta:Devices(inputs:[],outputs:[(\"PulseAudio\",[(id:\"pulse:x\","
              "name:\"X\",channels:1,by_rate:[(48000,1)])])]))\n");

    // Only status and running are set, so the text below also pins the default of every other
    // meter field.
    MeterSnapshot opening;
    opening.status = "Opening input";
    opening.running = true;
    EXPECT_EQ(text_of(opening),
              "(spectrum:[],spectrum_peak:[],spl_db:(0.0,0.0,0.0),leq_db:(0.0,0.0),leq_secs:0,"
              "max_db:(0.0,0.0,0.0,0.0,0.0),mic_db:0.0,frames:0,clipping:false,"
              "status:\"Opening input\",warning:false,running:true,lost:false,sample_rate:0,"
              "hop_secs:0.0)");
    EXPECT_EQ(std::get<Frames>(decode(encode(Frames{std::nullopt, opening}))).meter, opening);

    MeterSnapshot first_second = testing::full_meter();
    // Minus infinity is the maximum before anything has been measured. It must be written as -inf
    // and read back as such, which the equality at the end can check because infinities, unlike
    // NaN, compare equal to themselves.
    first_second.max_db = {-inf, -inf, -inf, -inf, -inf};
    first_second.spl_db = {-40.0f, -42.5f, -41.0f};
    first_second.mic_db = -180.0f;
    const std::string line = encode(Frames{std::nullopt, first_second});
    EXPECT_NE(line.find(",spl_db:(-40.0,-42.5,-41.0),"), std::string::npos);
    EXPECT_NE(line.find(",max_db:(-inf,-inf,-inf,-inf,-inf),mic_db:-180.0,"), std::string::npos);
    EXPECT_NE(line.find("(freq:20.0,mag_db:-50.0,phase_deg:0.0,coherence:1.0)"), std::string::npos);
    EXPECT_EQ(std::get<Frames>(decode(line)).meter, first_second);
}

TEST(EngineLine, TraceFlagOfPolarityIsWrittenOnlyWhenSet) {
    const State state = testing::sample_state();  // the second trace is flipped
    const std::string line = encode(state);
    EXPECT_TRUE(line.starts_with("State((settings:(host:\"PulseAudio\","));
    // Traces with normal polarity leave the field out, so "flipped:false" must not occur anywhere
    // on the line.
    EXPECT_EQ(line.find("flipped:false"), std::string::npos);
    const auto first = line.find("flipped:true");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one character after the first match, so it finds nothing only if
    // exactly one trace carries the flag.
    EXPECT_EQ(line.find("flipped:true", first + 1), std::string::npos);
    EXPECT_EQ(std::get<State>(decode(line)), state);
}

TEST(EngineLine, EveryVariantReadsBackEqual) {
    Frames full{testing::full_snapshot(), testing::full_meter()};
    // One example for each kind of delta, and two of none. Flags and texts differ from their
    // defaults where they can, because a field that is dropped in writing would otherwise read
    // back equal.
    const std::vector<Delta> deltas = {
        delta::Settings{testing::sample_state().settings},
        delta::Run{proto::Run{true, true, false, "Waiting for USB Audio", true, true}},
        delta::Devices{testing::two_hosts(), {}},
        delta::Edit{edit::RenamePosition{"FOH", "FOH 2"}},
        delta::TraceAdded{testing::make_trace(9, "Sub", "FOH")},
        delta::Traces{testing::sample_state().project.traces},
        delta::Loaded{testing::sample_state().project, project::ProjectFile{"", true}},
        delta::File{project::ProjectFile{"Show", false}},
        delta::Projects{{"A", "Recovered/B"}},
        delta::MicCals{{"cal.txt"}},
        delta::Notice{"There is no source \"X\""},
        delta::Stopping{},
        delta::SplSecond{SplEntry{1718049600000, 120, 48000, 93.47f, 101.0f, 96.1f, 104.3f, true,
                                  spl_mark::kRestart},
                         97.5f, 12.25f},
    };
    // Compares the kinds present in the list with all kinds the type has. A new delta without an
    // example above fails here, before the round trip could pass without it.
    ASSERT_EQ(testing::variants_in(deltas), testing::all_variants<Delta>());

    std::vector<ToUi> all = {
        Hello{9, 1700000000, 4242},
        testing::sample_state(),
        Frames{},
        full,
        Frames{testing::fresh_snapshot(), std::nullopt},
        to_ui::Exported{"Show", std::string("SGVsbG8=")},
        to_ui::Exported{"Show", Err{"no config folder"}},
        to_ui::SplLog{to_series(std::vector<SplRow>{{60000, 60, 60, 90.0f, 99.5f, 95.25f, 101.0f,
                                                     false, spl_mark::kClipping}},
                                0, 120000, SplResolution::Minute)},
    };
    // Each delta travels inside a ToUi message with its own ack, 0, 1000, 2000 and so on, so an
    // ack that was lost or fixed would show.
    for (std::uint32_t i = 0; i < deltas.size(); ++i)
        all.push_back(to_ui::Delta{i * 1000, deltas[i]});
    ASSERT_EQ(testing::variants_in(all), testing::all_variants<ToUi>());

    // Indexed by the position of the alternative in ToUi, so the order here must follow that type.
    // A new alternative needs its name added in the same place, or the lookup goes wrong.
    const char* names[] = {"Hello(", "State(", "Delta(", "Frames(", "Exported(", "SplLog("};
    for (const ToUi& m : all) {
        const std::string line = encode(m);
        EXPECT_TRUE(line.starts_with(names[m.index()])) << line.substr(0, 40);
        // The first newline is also the last character: one message is one line, even if its
        // strings are long.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // Spaces may occur inside strings, as in "Waiting for USB Audio", so strings are taken out
        // before the search.
        EXPECT_EQ(testing::outside_strings(line).find(' '), std::string::npos)
            << line.substr(0, 200);
        EXPECT_EQ(decode(line), m) << line.substr(0, 200);
    }
}

TEST(EngineLine, ReaderAcceptsWhatTheGrammarAllows) {
    // The reader takes the record with or without its name, and writing the result again gives the
    // short form.
    const Hello hello{9, 0, 4};
    EXPECT_EQ(decode("Hello((version:9,exe_mtime:0,pid:4))"), ToUi(hello));
    EXPECT_EQ(decode("Hello(Hello(version:9,exe_mtime:0,pid:4))"), ToUi(hello));
    EXPECT_EQ(encode(decode("Hello(Hello(version:9,exe_mtime:0,pid:4))")),
              "Hello((version:9,exe_mtime:0,pid:4))\n");
    // Fields in another order are accepted and unknown ones are skipped together with their nested
    // values, so a peer that sends more fields can still be read.
    EXPECT_EQ(decode("Hello((pid:4,version:9,exe_mtime:0,build:\"x\",more:[(1,2)]))"), ToUi(hello));

    // An optional field that is missing counts as None, so even an empty record is a full Frames
    // message. A carriage return before the newline does no harm.
    for (const char* empty :
         {"Frames((transfer:None,meter:None))", "Frames(())", "Frames((meter:None,transfer:None))",
          "Frames(Frames())", "Frames((meter:None))\r\n"}) {
        EXPECT_EQ(decode(empty), ToUi(Frames{})) << empty;
    }
    EXPECT_EQ(decode("Delta(delta:Stopping,ack:3)"), ToUi(to_ui::Delta{3, delta::Stopping{}}));
    EXPECT_EQ(encode(decode("Delta(delta:Stopping,ack:3)")), "Delta(ack:3,delta:Stopping)\n");

    // A whole state with one field more, and with its record name.
    const State state = testing::sample_state();
    const std::string line = encode(state);
    // Cuts off "State(" in front and the ")" and newline at the end, 6 + 2 = 8 characters. What
    // remains is the record with its own parentheses.
    const std::string body = line.substr(std::string("State(").size(), line.size() - 8);
    // The closing parenthesis is taken off, a field unknown to State is added, and the record is
    // closed again. Its value nests a map, a list, a tuple and an option, all of which the reader
    // has to skip.
    const std::string extra = body.substr(0, body.size() - 1) + ",lights:{\"a\":[1,(2,Some(3))]})";
    EXPECT_EQ(decode("State(" + extra + ")"), ToUi(state));
    EXPECT_EQ(decode("State(State" + body + ")"), ToUi(state));

    // Run in any order, with or without its name.
    const proto::Run stopped;
    EXPECT_EQ(decode("Delta(ack:0,delta:Run(Run(running:false,finding:false,lost:false,status:"
                     "\"Stopped\",warning:false,pending:false)))"),
              ToUi(to_ui::Delta{0, delta::Run{stopped}}));
    EXPECT_EQ(decode("Delta(ack:0,delta:Run((pending:false,warning:false,status:\"Stopped\",lost:"
                     "false,finding:false,running:false)))"),
              ToUi(to_ui::Delta{0, delta::Run{stopped}}));
}

TEST(EngineLine, TransferFrameReaderTakesItsOptionalAndNamedForms) {
    const project::Snapshot fresh = testing::fresh_snapshot();
    // Any message other than Frames gives an empty option. That includes the default message
    // decode() returns after an error, so a line that can't be read doesn't match an expected
    // snapshot.
    auto transfer = [](const std::string& line) {
        const ToUi m = decode(line);
        return std::holds_alternative<Frames>(m) ? std::get<Frames>(m).transfer : std::nullopt;
    };
    EXPECT_EQ(transfer(with_transfer(kFreshRun)), fresh);
    EXPECT_EQ(transfer(with_transfer("Snapshot" + kFreshRun)), fresh);
    // Leaving out found_delay is allowed because it is optional; leaving out a plain field such as
    // subject is refused, as ReaderRefusesWithTheFaultNamed shows.
    EXPECT_EQ(transfer(with_transfer(replaced(kFreshRun, "found_delay:None,", ""))), fresh);
    EXPECT_EQ(
        transfer(with_transfer(replaced(kFreshRun, "(points:[],", "(extra:[1,2],points:[],"))),
        fresh);

    project::Snapshot found = fresh;
    found.found_delay = 480;
    EXPECT_EQ(
        transfer(with_transfer(replaced(kFreshRun, "found_delay:None", "found_delay:Some(480)"))),
        found);
    // The extension at the start of the line lets an option be given as its bare value. Without it
    // the same 480 is refused with "Expected option".
    EXPECT_EQ(transfer("#![enable(implicit_some)]" +
                       with_transfer(replaced(kFreshRun, "found_delay:None", "found_delay:480"))),
              found);

    // Fields in reverse order read the same record.
    const project::Snapshot full = testing::full_snapshot();
    std::string text = text_of(full);
    std::vector<std::string> fields;
    {
        // Split the top level of "(a:…,b:…)" at commas outside brackets and strings.
        int depth = 0;
        bool in_string = false;
        std::string current;
        // Runs from 1 to the last character but one, which leaves out the outer parentheses. Depth
        // 0 is therefore the level of the record's own fields, and the commas in a list such as
        // fill stay inside their field.
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\')
                    current.push_back(text[i++]);
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '(' || c == '[') {
                ++depth;
            } else if (c == ')' || c == ']') {
                --depth;
            } else if (c == ',' && depth == 0) {
                fields.push_back(current);
                current.clear();
                continue;
            }
            current.push_back(c);
        }
        // No comma follows the last field, so it has to be stored after the loop.
        fields.push_back(current);
    }
    // The number of fields in kFreshRun, which has neither dropouts nor no_input_ms. A split at a
    // wrong comma would show here and not as a puzzling read error below.
    ASSERT_EQ(fields.size(), 23u);
    std::string reversed = "(";
    // Each field gets a comma, the last one too, so this also shows that the reader accepts a
    // trailing comma in a record.
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        reversed += *it + ",";
    reversed += ")";
    EXPECT_EQ(transfer(with_transfer(reversed)), full);

    EXPECT_EQ(
        transfer(with_transfer(replaced(kFreshRun, "harmonics:[]",
                                        "harmonics:[(2,-38.5),(3,-51.0),(4,-60.0),(5,-72.5)]")))
            ->harmonics,
        (std::vector<std::pair<std::uint8_t, float>>{
            {2, -38.5f}, {3, -51.0f}, {4, -60.0f}, {5, -72.5f}}));
    // The name of a record is optional inside a list as well, here in front of a single point.
    const auto named_point = transfer(with_transfer(
        replaced(kFreshRun, "points:[]",
                 "points:[Point(freq:20.0,mag_db:-3.0,phase_deg:9.5,coherence:1.0)]")));
    ASSERT_TRUE(named_point);
    EXPECT_EQ(named_point->points, (std::vector<tf::Point>{{20.0f, -3.0f, 9.5f, 1.0f}}));

    // Every float form.
    struct FloatCase {
        std::string text;
        float value;
    };
    // A sign, an exponent or a whole number without a decimal point are all valid floats, though
    // the writer puts ".0" after whole values.
    for (const FloatCase& c : std::vector<FloatCase>{
             {"inf", inf}, {"+inf", inf}, {"-inf", -inf}, {"-1e3", -1000.0f}, {"7", 7.0f}}) {
        const auto s =
            transfer(with_transfer(replaced(kFreshRun, "mic_db:0.0", "mic_db:" + c.text)));
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->mic_db, c.value) << c.text;
    }
    // NaN is unequal to itself, so comparing whole snapshots can't work here. The value and its
    // sign are checked one by one instead.
    for (const char* nan : {"NaN", "+NaN", "-NaN"}) {
        const auto s = transfer(
            with_transfer(replaced(kFreshRun, "ref_db:0.0", std::string("ref_db:") + nan)));
        ASSERT_TRUE(s) << nan;
        EXPECT_TRUE(std::isnan(s->ref_db));
        EXPECT_EQ(std::signbit(s->ref_db), nan[0] == '-');
    }
}

TEST(EngineLine, ATransferFramesDropoutsAndStallAreWrittenOnlyWhenThereAreAny) {
    // A frame without them reads as none (kFreshRun has none of the fields), so older peers
    // agree.
    project::Snapshot s = testing::fresh_snapshot();
    // With all counts at zero neither name may appear, which keeps the text the same as kFreshRun.
    EXPECT_EQ(text_of(s).find("dropouts"), std::string::npos);
    EXPECT_EQ(text_of(s).find("no_input_ms"), std::string::npos);
    s.dropouts = 12;
    s.recent_dropouts = 3;
    s.no_input_ms = 4520;
    const std::string text = text_of(s);
    // The closing parenthesis in the pattern shows that the three fields come last, after those
    // that are written every time.
    EXPECT_NE(text.find(",dropouts:12,recent_dropouts:3,no_input_ms:4520)"), std::string::npos)
        << text;
    const ToUi m = decode(with_transfer(text));
    ASSERT_TRUE(std::holds_alternative<Frames>(m));
    EXPECT_EQ(std::get<Frames>(m).transfer, s);
}

TEST(EngineLine, MeterFrameReaderTakesAnyOrderAndATrailingComma) {
    const MeterSnapshot meter = testing::full_meter();
    const std::string text = text_of(meter);
    // Like the transfer lambda in the test above: a message that isn't Frames gives an empty
    // option and so doesn't equal the expected meter.
    auto meter_of = [](const std::string& line) {
        const ToUi m = decode(line);
        return std::holds_alternative<Frames>(m) ? std::get<Frames>(m).meter : std::nullopt;
    };
    EXPECT_EQ(meter_of(with_meter(text)), meter);
    // Two liberties at once: the record carries its name, and an unknown field with a tuple as its
    // value stands in front of the first known one.
    EXPECT_EQ(
        meter_of(with_meter("MeterSnapshot" + replaced(text, "(spectrum:", "(x:(1,2),spectrum:"))),
        meter);
    // The scalar fields moved in front of the lists.
    const auto lists_end = text.find(",spl_db:");
    // lists_end is the comma before spl_db. The first part runs from behind that comma to just
    // before the closing parenthesis, the second from behind the opening one up to the comma, and
    // new parentheses close the record again.
    const std::string swapped = "(" + text.substr(lists_end + 1, text.size() - lists_end - 2) +
                                "," + text.substr(1, lists_end - 1) + ")";
    EXPECT_EQ(meter_of(with_meter(swapped)), meter);

    MeterSnapshot short_leq = meter;
    short_leq.leq_db = {-40.0f, -41.0f};
    // The trailing comma inside the tuple adds no third value; a real third value is refused in
    // the test below.
    EXPECT_EQ(meter_of(with_meter(replaced(text, "leq_db:(-24.0,-25.5)", "leq_db:(-40.0,-41.0,)"))),
              short_leq);
}

TEST(EngineLine, ReaderRefusesWithTheFaultNamed) {
    // The broken lines below are made from valid ones with a single change, so each error can only
    // come from that change.
    const std::string state_line = encode(testing::sample_state());
    const std::string meter = text_of(testing::full_meter());
    const std::string device = text_of(testing::device("alsa:a", "A", 2, {{48000, 2}}));
    // Takes the text of the input list as it is, so that a case can pass a list of the wrong
    // shape. The outputs stay empty and valid.
    auto devices_line = [](const std::string& inputs) {
        return "Delta(ack:0,delta:Devices(inputs:" + inputs + ",outputs:[]))";
    };
    struct Case {
        std::string what;
        std::string line;
        std::string message;
    };
    // The cases cover unknown names, missing and repeated fields, numbers outside their type, and
    // tuples that are too short or too long. A short tuple is reported with the number of elements
    // found, a long one as a missing ")", because the reader expects the end after the last
    // element it needs. In the last case 200 brackets stand in a field that Hello doesn't have:
    // the nesting limit of 128 also holds for values that are only skipped.
    const std::vector<Case> cases = {
        {"empty line", "", "Unexpected end of RON"},
        {"blank line", " \t\r\n", "Unexpected end of RON"},
        {"unknown variant", "Goodbye(())",
         "Unexpected variant named `Goodbye` in enum `ToUi`, expected one of `Hello`, `State`, "
         "`Delta`, `Frames`, `Exported`, or `SplLog` instead"},
        {"letter case counts", "hello((version:9,exe_mtime:0,pid:4))",
         "Unexpected variant named `hello` in enum `ToUi`, expected one of `Hello`, `State`, "
         "`Delta`, `Frames`, `Exported`, or `SplLog` instead"},
        {"no parenthesis", "Hello", "Unexpected end of RON"},
        {"wrong record name", "Hello(State(version:9,exe_mtime:0,pid:4))",
         "Expected struct `Hello` but found `State`"},
        {"missing stamp", "Hello((version:9,pid:4))",
         "Unexpected missing field named `exe_mtime` in `Hello`"},
        {"field twice", "Hello((version:9,version:9,exe_mtime:0,pid:4))",
         "Unexpected duplicate field named `version` in `Hello`"},
        {"negative stamp", "Hello((version:9,exe_mtime:-1,pid:4))", "Integer is out of bounds"},
        {"state without mic_cals", replaced(state_line, ",mic_cals:[\"ECM8000.txt\"]", ""),
         "Unexpected missing field named `mic_cals` in `State`"},
        {"project without position", replaced(state_line, ",position:\"FOH\")", ")"),
         "Unexpected missing field named `position` in `Project`"},
        {"file without dirty", replaced(state_line, ",dirty:true", ""),
         "Unexpected missing field named `dirty` in `ProjectFile`"},
        {"run without pending",
         "Delta(ack:0,delta:Run((running:false,finding:false,lost:false,status:\"Stopped\",warning:"
         "false)))",
         "Unexpected missing field named `pending` in `Run`"},
        {"unknown delta", "Delta(ack:0,delta:Reload)",
         "Unexpected variant named `Reload` in enum `Delta`, expected one of `Settings`, `Run`, "
         "`Devices`, `Edit`, `TraceAdded`, `Traces`, `Loaded`, `File`, `Projects`, `MicCals`, "
         "`Notice`, `Stopping`, or `SplSecond` instead"},
        {"unit delta with parentheses", "Delta(ack:0,delta:Stopping())", "Expected comma"},
        {"delta without ack", "Delta(delta:Stopping)",
         "Unexpected missing field named `ack` in `Delta`"},
        {"ack beyond u32", "Delta(ack:4294967296,delta:Stopping)", "Integer is out of bounds"},
        {"devices without inputs", "Delta(ack:0,delta:Devices(outputs:[]))",
         "Unexpected missing field named `inputs` in `Devices`"},
        {"loaded without file",
         "Delta(ack:0,delta:Loaded(project:(sources:[],traces:[],design:(sources:[]),position:\"\")"
         "))",
         "Unexpected missing field named `file` in `Loaded`"},
        {"exported with another result", "Exported(name:\"a\",data:Maybe(\"x\"))",
         "Unexpected variant named `Maybe` in enum `Result`, expected either `Ok` or `Err` "
         "instead"},
        {"exported without data", "Exported(name:\"a\")",
         "Unexpected missing field named `data` in `Exported`"},
        {"frames part not an option", "Frames((transfer:5))", "Expected option"},
        {"transfer without subject", with_transfer(replaced(kFreshRun, ",subject:\"\"", "")),
         "Unexpected missing field named `subject` in `Snapshot`"},
        {"transfer field twice",
         with_transfer(replaced(kFreshRun, "lost:false)", "lost:false,status:\"x\")")),
         "Unexpected duplicate field named `status` in `Snapshot`"},
        {"transfer under another name", with_transfer("Snapshat" + kFreshRun),
         "Expected struct `Snapshot` but found `Snapshat`"},
        {"bare found delay",
         with_transfer(replaced(kFreshRun, "found_delay:None", "found_delay:480")),
         "Expected option"},
        {"fill of nine", with_transfer(replaced(kFreshRun, "fill:(0.0,", "fill:(")),
         "Expected an array of length 10 but found 9 elements instead"},
        {"fill of eleven", with_transfer(replaced(kFreshRun, "fill:(0.0,", "fill:(0.0,0.0,")),
         "Expected closing `)`"},
        {"fill in brackets",
         with_transfer(replaced(kFreshRun, "fill:(0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0)",
                                "fill:[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]")),
         "Expected opening `(`"},
        {"harmonic of three",
         with_transfer(replaced(kFreshRun, "harmonics:[]", "harmonics:[(2,-38.5,1.0)]")),
         "Expected closing `)`"},
        {"harmonic of one", with_transfer(replaced(kFreshRun, "harmonics:[]", "harmonics:[(2)]")),
         "Expected a tuple of size 2 but found one element instead"},
        {"harmonic order 256",
         with_transfer(replaced(kFreshRun, "harmonics:[]", "harmonics:[(256,-38.5)]")),
         "Integer is out of bounds"},
        {"negative frame", with_transfer(replaced(kFreshRun, "frame:0", "frame:-1")),
         "Integer is out of bounds"},
        {"sample rate beyond u32",
         with_transfer(replaced(kFreshRun, "sample_rate:0", "sample_rate:4294967296")),
         "Integer is out of bounds"},
        {"point without coherence",
         with_transfer(
             replaced(kFreshRun, "points:[]", "points:[(freq:20.0,mag_db:0.0,phase_deg:0.0)]")),
         "Unexpected missing field named `coherence` in `Point`"},
        {"arrival without db",
         with_transfer(replaced(kFreshRun, "arrivals:[]", "arrivals:[(ms:1.0)]")),
         "Unexpected missing field named `db` in `Arrival`"},
        {"meter without hop", with_meter(replaced(meter, ",hop_secs:0.04266667", "")),
         "Unexpected missing field named `hop_secs` in `MeterSnapshot`"},
        {"meter status twice",
         with_meter(replaced(meter, "status:\"Metering\"", "status:\"a\",status:\"b\"")),
         "Unexpected duplicate field named `status` in `MeterSnapshot`"},
        {"two levels",
         with_meter(replaced(meter, "spl_db:(-20.5,-23.25,-21.0)", "spl_db:(-40.0,-42.5)")),
         "Expected an array of length 3 but found 2 elements instead"},
        {"three equivalent levels",
         with_meter(replaced(meter, "leq_db:(-24.0,-25.5)", "leq_db:(-40.0,-41.0,-42.0)")),
         "Expected closing `)`"},
        {"four maxima", with_meter(replaced(meter, "max_db:(-12.0,", "max_db:(")),
         "Expected an array of length 5 but found 4 elements instead"},
        {"rate without channels",
         devices_line("[(\"ALSA\",[" + replaced(device, "(48000,2)", "(48000)") + "])]"),
         "Expected a tuple of size 2 but found one element instead"},
        {"rate with two counts",
         devices_line("[(\"ALSA\",[" + replaced(device, "(48000,2)", "(48000,2,2)") + "])]"),
         "Expected closing `)`"},
        {"channels beyond u16",
         devices_line("[(\"ALSA\",[" + replaced(device, "channels:2", "channels:70000") + "])]"),
         "Integer is out of bounds"},
        {"rate beyond u32",
         devices_line("[(\"ALSA\",[" + replaced(device, "(48000,2)", "(4294967296,2)") + "])]"),
         "Integer is out of bounds"},
        {"device without by_rate",
         devices_line("[(\"ALSA\",[" + replaced(device, ",by_rate:[(48000,2)]", "") + "])]"),
         "Unexpected missing field named `by_rate` in `AudioDevice`"},
        {"host group without devices", devices_line("[(\"ASIO\")]"),
         "Expected a tuple of size 2 but found one element instead"},
        {"host group of three", devices_line("[(\"ALSA\",[],[])]"), "Expected closing `)`"},
        {"trailing text", "Frames(())x", "Non-whitespace trailing characters"},
        {"too deep",
         "Hello((version:9,exe_mtime:0,pid:4,x:" + std::string(200, '[') + std::string(200, ']') +
             "))",
         "Exceeded recursion limit of 128 nested levels"},
    };
    // Only the message is compared here; ErrorsNameWhereReadingStopped checks the positions. A
    // failed case is named and the loop goes on, so one run shows them all.
    for (const auto& c : cases)
        EXPECT_EQ(message_of(to_ui_error(c.line)), c.message) << c.what;
}

TEST(EngineLine, GreetingOfThisProcess) {
    const Hello hello = Hello::of_this_process();
    // The version is part of the greeting, so raising it means changing this number as well.
    EXPECT_EQ(hello.version, 9u);
    EXPECT_EQ(hello.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(hello.exe_mtime, build_stamp());
    // If both stamps were 0, the comparison above would still pass; this bound rules that out.
    EXPECT_GT(hello.exe_mtime, 1600000000u);  // the test executable was written after 2020
}

TEST(EngineLine, ErrorsNameWhereReadingStopped) {
    // Lines and columns count from 1. A missing field is noticed only where the record ends, and
    // column 23 is the first of the two closing parentheses.
    EXPECT_EQ(to_ui_error("Hello((version:9,pid:4))"),
              "1:23: Unexpected missing field named `exe_mtime` in `Hello`");
    // Line breaks and spaces are allowed between the parts and count in the position: the 5 is the
    // tenth character of the third line.
    EXPECT_EQ(to_ui_error("Frames((\n  transfer: None,\n  meter: 5))"), "3:10: Expected option");
    // An unknown variant is reported as a range whose end is the column after the name: Nope fills
    // columns 1 to 4, so the range ends at 5. The prefix is nine characters long.
    EXPECT_EQ(to_ui_error("Nope(1)").substr(0, 9), "1:1-1:5: ");
}

}  // namespace
}  // namespace kv::proto
