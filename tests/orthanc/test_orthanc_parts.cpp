// The plugin's parts that need no Orthanc: its settings, its work queue and
// its output index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "output_index.h"
#include "settings.h"
#include "work_queue.h"

namespace quorvel::orthanc {
namespace {

// Sets the body as the value of the Quorvel key beside an unrelated one. The body is raw JSON, so
// a case can also pass something other than an object, such as a plain string.
std::string Section(const std::string& body) { return R"({"Name": "x", "Quorvel": )" + body + "}"; }

TEST(OrthancSettings, DefaultsAreTheIssuesAndTheTools) {
    const tool::CropOptions tool;
    // A configuration without the section and one with an empty section must give the same
    // defaults.
    for (const std::string& configuration : {std::string(R"({"Name": "x"})"), Section("{}")}) {
        const Settings s = ParseSettings(configuration, 8);
        EXPECT_EQ(s.modalities, (std::set<std::string>{"CR", "DX", "MG", "RF", "XA"}));
        EXPECT_EQ(s.output, OutputKind::PresentationState);
        EXPECT_EQ(s.openSides, tool::kDefaultOpenSides);
        EXPECT_EQ(s.maxPixels, tool.read.maxPixels);
        // The setting counts MiB and the tool's limit counts bytes, hence the shift by 20 bits.
        EXPECT_EQ(s.maxMemoryMiB << 20, tool.read.maxMemory);
        EXPECT_EQ(s.maxSeconds, tool.maxSeconds);
        // The default thread count follows from the second argument: 8 gives 4 here, and below 3
        // gives 1 and 1 still gives 1, so it does not drop to zero.
        EXPECT_EQ(s.threads, 4u);
        EXPECT_TRUE(s.workerPath.empty());
    }
    EXPECT_EQ(DefaultSettings(1).threads, 1u);
    EXPECT_EQ(DefaultSettings(3).threads, 1u);
}

TEST(OrthancSettings, EveryKeyIsRead) {
    // The lower-case "cr" must come out as "CR", and the explicit 3 threads must win over the
    // default that the argument 2 would lead to.
    const Settings s = ParseSettings(Section(R"({"Modalities": ["cr", "MG"], "Output": "shuttered-copy",
        "OpenSides": "inset", "MaxPixels": 1000, "MaxMemory": 64, "MaxSeconds": 5, "Threads": 3,
        "WorkerPath": "/opt/q/quorvel-worker"})"),
                                     2);
    EXPECT_EQ(s.modalities, (std::set<std::string>{"CR", "MG"}));
    EXPECT_EQ(s.output, OutputKind::ShutteredCopy);
    EXPECT_EQ(s.openSides, tool::OpenSides::Inset);
    EXPECT_EQ(s.maxPixels, 1000u);
    EXPECT_EQ(s.maxMemoryMiB, 64u);
    EXPECT_EQ(s.maxSeconds, 5u);
    EXPECT_EQ(s.threads, 3u);
    EXPECT_EQ(s.workerPath, "/opt/q/quorvel-worker");
    EXPECT_EQ(ParseSettings(Section(R"({"Output": "none", "OpenSides": "keep"})"), 2).output, OutputKind::None);
    // The word in the configuration differs from the enumerator: "keep" selects Edge, while "edge"
    // itself is refused in the next test.
    EXPECT_EQ(ParseSettings(Section(R"({"OpenSides": "keep"})"), 2).openSides, tool::OpenSides::Edge);
}

// A wrong value never becomes a default: it is refused with the key's name.
TEST(OrthancSettings, WrongValuesNameTheirKey) {
    // Each pair holds a section body and the text its error message must begin with. The "sr" case
    // expects SR, so the name is upper-cased before it is refused, and the misspelt "Thread" shows
    // that an unknown key is an error rather than ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("yes")", "Quorvel:"},
        {R"({"Modalities": "CR"})", "Quorvel.Modalities"},
        {R"({"Modalities": []})", "Quorvel.Modalities"},
        {R"({"Modalities": ["CR", "PR"]})", "Quorvel.Modalities: PR"},
        {R"({"Modalities": ["sr"]})", "Quorvel.Modalities: SR"},
        {R"({"Modalities": ["C R"]})", "Quorvel.Modalities"},
        {R"({"Modalities": [7]})", "Quorvel.Modalities"},
        {R"({"Output": "gsps"})", "Quorvel.Output"},
        {R"({"Output": true})", "Quorvel.Output"},
        {R"({"OpenSides": "edge"})", "Quorvel.OpenSides"},
        {R"({"MaxPixels": 0})", "Quorvel.MaxPixels"},
        {R"({"MaxPixels": -5})", "Quorvel.MaxPixels"},
        {R"({"MaxPixels": 3000000000})", "Quorvel.MaxPixels"},
        {R"({"MaxMemory": "2048"})", "Quorvel.MaxMemory"},
        {R"({"MaxSeconds": 1.5})", "Quorvel.MaxSeconds"},
        {R"({"Threads": 0})", "Quorvel.Threads"},
        {R"({"WorkerPath": "quorvel-worker"})", "Quorvel.WorkerPath"},
        {R"({"Thread": 2})", "Quorvel.Thread: unknown setting"},
    };
    for (const auto& [body, key] : cases) {
        try {
            ParseSettings(Section(body), 4);
            ADD_FAILURE() << body << " was accepted";
        } catch (const SettingsError& e) {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix: the key must open the message, not merely occur in it.
            EXPECT_EQ(std::string(e.what()).rfind(key, 0), 0u) << body << ": " << e.what();
        }
    }
    EXPECT_THROW(ParseSettings("{not json", 4), SettingsError);
}

// The position is the last sequence number with no unfinished job at or before it. With 12 and 15
// open it is 11, and with none open it is the last entry read, 17.
TEST(OrthancWorkQueue, PositionWaitsForTheEarliestUnfinishedJob) {
    WorkQueue queue(10, 100);
    EXPECT_EQ(queue.Position(), 10);
    queue.Add({12, "a", JobKind::Arrived});
    queue.Add({15, "b", JobKind::Arrived});
    queue.Read(17);  // entries 16 and 17 made no job
    EXPECT_EQ(queue.Position(), 11);
    EXPECT_EQ(queue.Pending(), 2u);

    const auto first = queue.Take();
    const auto second = queue.Take();
    ASSERT_TRUE(first && second);
    queue.Finish(*second);  // 15 finishes first: 12 still holds the position
    EXPECT_EQ(queue.Position(), 11);
    // Taking a job does not end its pending state; only Finish does. "a" has been taken by now and
    // still counts.
    EXPECT_TRUE(queue.IsPending("a"));
    EXPECT_FALSE(queue.IsPending("b"));
    queue.Finish(*first);
    EXPECT_EQ(queue.Position(), 17);
    EXPECT_EQ(queue.Pending(), 0u);
}

TEST(OrthancWorkQueue, JobsOfOneInstanceNeverRunAtOnce) {
    WorkQueue queue(0, 100);
    queue.Add({1, "a", JobKind::Arrived});
    queue.Add({2, "a", JobKind::Check});
    queue.Add({3, "b", JobKind::Arrived});
    const auto a = queue.Take();
    const auto next = queue.Take();  // a's second job waits; b goes ahead
    ASSERT_TRUE(a && next);
    EXPECT_EQ(a->seq, 1);
    EXPECT_EQ(next->instance, "b");
    // With b finished, the only job left to hand out is the second one of "a", so the next Take
    // cannot return anything else.
    queue.Finish(*next);
    std::optional<Job> later;
    // This Take may have to wait until "a" is finished, so it runs on its own thread. The test
    // holds whichever of Take and Finish comes first, and the join makes it sound to read the
    // result afterwards.
    std::thread taker([&] { later = queue.Take(); });
    queue.Finish(*a);
    taker.join();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->seq, 2);
    EXPECT_TRUE(queue.IsPending("a"));
}

TEST(OrthancWorkQueue, FullAndStop) {
    WorkQueue queue(0, 2);
    queue.Add({1, "a", JobKind::Arrived});
    EXPECT_FALSE(queue.Full());
    queue.Add({2, "b", JobKind::Arrived});
    EXPECT_TRUE(queue.Full());
    std::vector<std::thread> takers;
    std::atomic<int> taken{0}, empty{0};
    // Four takers meet two jobs: two of them get one and the other two wait in Take until the
    // queue is stopped.
    for (int i = 0; i < 4; ++i) takers.emplace_back([&] { (queue.Take() ? taken : empty)++; });
    while (taken < 2) std::this_thread::yield();
    // Stopping only after both jobs are taken keeps the counts below independent of how the
    // threads are scheduled.
    queue.Stop();
    for (auto& t : takers) t.join();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(empty, 2);
    // After Stop, a Take with nothing to hand out returns empty instead of waiting; otherwise this
    // line would hang the test.
    EXPECT_FALSE(queue.Take());
    EXPECT_EQ(queue.Position(), 0);  // nothing finished: both jobs are read again next time
}

// Many threads over many instances: every job runs once, and no two jobs of
// an instance overlap.
TEST(OrthancWorkQueue, ThreadsTakeEveryJobOnce) {
    WorkQueue queue(0, 100000);
    constexpr int kJobs = 4000;
    // The 4000 jobs fall on 97 instances, 41 or 42 each, so the eight threads keep meeting jobs
    // whose instance is busy. The limit of 100000 is never reached.
    for (int seq = 1; seq <= kJobs; ++seq) queue.Add({seq, "i" + std::to_string(seq % 97), JobKind::Arrived});
    // One slot more than there are jobs, so that sequence numbers from 1 index it directly.
    std::vector<std::atomic<int>> runs(kJobs + 1);
    std::map<std::string, std::atomic<int>> running;
    // All keys are inserted before the threads start. The threads then use at(), which never
    // inserts, so the map's structure stays fixed while they share it and only the atomic counters
    // change.
    for (int i = 0; i < 97; ++i) running["i" + std::to_string(i)] = 0;
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            while (const auto job = queue.Take()) {
                // The post-increment gives the count before this job entered; anything but zero
                // means another job of the same instance is still between here and the decrement.
                if (running.at(job->instance)++ != 0) overlap = true;
                runs[job->seq]++;
                // Must come before Finish, which lets the instance's next job go. In the other
                // order that job could see a count of 1 and report an overlap that never happened.
                running.at(job->instance)--;
                queue.Finish(*job);
            }
        });
    while (queue.Position() != kJobs) std::this_thread::yield();
    // The position has reached 4000, so each job is finished and the threads have nothing left to
    // take. Stop makes Take return empty, which ends their loops so that they can be joined.
    queue.Stop();
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    for (int seq = 1; seq <= kJobs; ++seq) EXPECT_EQ(runs[seq], 1) << seq;
}

TEST(OrthancOutputIndex, RecordsReplacesAndForgets) {
    std::map<std::int32_t, std::string> properties;
    int writes = 0;
    // The index reaches its storage only through these two callbacks, here backed by a map. A
    // property that was never written reads as an empty JSON object.
    OutputIndex index(
        1000, [&](std::int32_t p) { return properties.count(p) ? properties[p] : std::string("{}"); },
        [&](std::int32_t p, const std::string& v) {
            properties[p] = v;
            ++writes;
        });
    EXPECT_FALSE(index.Get("src"));
    // Set returns the value it replaced: none for a new source, "pr1" on the second call.
    EXPECT_FALSE(index.Set("src", "pr1"));
    EXPECT_EQ(index.Get("src"), "pr1");
    EXPECT_EQ(index.Set("src", "pr2"), "pr1");
    EXPECT_EQ(index.Remove("src"), "pr2");
    EXPECT_FALSE(index.Get("src"));
    const int before = writes;
    EXPECT_FALSE(index.Remove("src"));  // nothing to forget: nothing written
    EXPECT_EQ(writes, before);
    // Each source lives in its own bucket's property, within the range.
    index.Set("a", "x");
    index.Set("b", "y");
    for (const auto& [property, value] : properties) {
        EXPECT_GE(property, 1000);
        EXPECT_LT(property, 1000 + OutputIndex::kBuckets);
    }
    EXPECT_EQ(properties[1000 + OutputIndex::BucketOf("a")].find("\"a\":\"x\"") != std::string::npos, true);
    // A group's keys share a bucket and go together.
    index.Set("s1/a", "x1");
    index.Set("s1/b", "x2");
    index.Set("s2/c", "x3");
    EXPECT_EQ(OutputIndex::BucketOf("s1/a"), OutputIndex::BucketOf("s1"));
    auto removed = index.RemoveGroup("s1");
    // The order in which a group's values come back is not part of what is tested, so they are
    // sorted before the comparison.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"x1", "x2"}));
    EXPECT_FALSE(index.Get("s1/a"));
    // Removing one group must leave the others alone, even if both happened to fall into the same
    // bucket.
    EXPECT_EQ(index.Get("s2/c"), "x3");
    EXPECT_TRUE(index.RemoveGroup("s1").empty());
    // A bucket someone else overwrote is started afresh rather than failing.
    properties[1000 + OutputIndex::BucketOf("c")] = "not json";
    // Unreadable content counts as no entry, and the Set that follows replaces it with a valid
    // one.
    EXPECT_FALSE(index.Get("c"));
    index.Set("c", "z");
    EXPECT_EQ(index.Get("c"), "z");
}

}  // namespace
}  // namespace quorvel::orthanc
