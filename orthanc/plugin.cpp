// The Orthanc plugin: every radiograph that reaches the archive gets its
// exposed field, a report and a presentation state (or a shuttered copy),
// stored with its study.
//
// How an image travels:
// - Orthanc stores it and announces the change. The change callback only wakes
//   the reader thread, so that storing over DICOM or REST never waits for us.
// - The reader takes the new entries of Orthanc's change log (NewInstance and
//   UpdatedMetadata of instances) into the work queue and stores in a global
//   property the position up to which every queued job has finished. After a
//   stop or a crash it resumes from there: nothing queued is lost, and a job
//   run twice finds the instance's report and does nothing.
// - Processing threads take the jobs: a job runs the image only when it has no
//   report yet (or a new detection was asked for), is of a configured modality
//   and is not an object of ours. The image is decoded and written in the
//   tool's contained worker; the plugin stores the result through Orthanc's
//   own REST API.
// - A new detection (POST .../detect) marks the report "pending" in the
//   instance's metadata; that change comes back through the log as an
//   UpdatedMetadata entry, so a request survives a restart as an image does.
#include <orthanc/OrthancCPlugin.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orthanc_api.h"
#include "output_index.h"
#include "processor.h"
#include "quorvel.h"
#include "settings.h"
#include "work_queue.h"

namespace quorvel::orthanc {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Numbers of our own in Orthanc's storage (plugins use 1024 and above).
// Metadata of a source instance: its report, as GET /quorvel/instances/{id}
// answers it. Metadata of an object we stored: the source's id.
constexpr int kReportMetadata = 9850;
constexpr int kSourceMetadata = 9851;
// Global properties: the position in the change log, and the buckets of the
// two output indexes (by source, by "series/source").
constexpr std::int32_t kPositionProperty = 9850;
constexpr std::int32_t kSourceIndexProperty = 985000000;
constexpr std::int32_t kSeriesIndexProperty = 985010000;
static_assert(kSourceIndexProperty + OutputIndex::kBuckets <= kSeriesIndexProperty, "the indexes overlap");

// The SOP Classes of objects with no image of their own, whatever their
// series' modality says: presentation states, structured reports and key
// objects, raw data, encapsulated documents, waveforms.
bool IsNotAnImage(const std::string& sopClass) {
    static const char* const kPrefixes[] = {"1.2.840.10008.5.1.4.1.1.11.", "1.2.840.10008.5.1.4.1.1.88.",
                                            "1.2.840.10008.5.1.4.1.1.66",  "1.2.840.10008.5.1.4.1.1.104.",
                                            "1.2.840.10008.5.1.4.1.1.9.",  "1.2.840.10008.5.1.4.1.1.481."};
    for (const char* prefix : kPrefixes)
        if (sopClass.compare(0, std::strlen(prefix), prefix) == 0) return true;
    return false;
}

std::string MetadataUri(const std::string& instance, int index) {
    return "/instances/" + instance + "/metadata/" + std::to_string(index);
}

std::string LoadBucket(std::int32_t property) { return GetGlobalProperty(property, "{}"); }
void StoreBucket(std::int32_t property, const std::string& value) {
    if (!SetGlobalProperty(property, value)) LogError("could not store the output index");
}

// Whether an instance is one the plugin processes, and its series.
struct Examined {
    std::optional<std::string> whyNot;
    std::string series;
};

class Engine {
public:
    explicit Engine(Settings settings)
        : settings_(std::move(settings)),
          bySource_(kSourceIndexProperty, LoadBucket, StoreBucket),
          bySeries_(kSeriesIndexProperty, LoadBucket, StoreBucket) {}

    const Settings& settings() const { return settings_; }

    // At OrthancStarted: Orthanc's REST API answers from now on.
    void Start() {
        std::lock_guard<std::mutex> lock(lifecycle_);
        if (started_) return;
        const auto last = RestGetJson("/changes?last");
        const std::int64_t end = last && last->contains("Last") ? (*last)["Last"].get<std::int64_t>() : 0;
        const std::string stored = GetGlobalProperty(kPositionProperty, "");
        std::int64_t position = end;
        if (stored.empty()) {
            // First start: the images already in the archive are not churned
            // through; POST /quorvel/studies/{id}/detect takes them on demand.
            LogWarning("first start: processing images stored from change " + std::to_string(end) + " on");
            SetGlobalProperty(kPositionProperty, std::to_string(end));
        } else {
            position = std::stoll(stored);
            if (position > end) {
                LogWarning("the change log ends before the stored position (a new database?): starting at its end");
                position = end;
            }
        }
        written_ = position;
        recoveryEnd_ = end;
        queue_ = std::make_unique<WorkQueue>(position, kCapacity + 100);
        if (stored.empty()) {
            // Orthanc may take images in before it says it has started: those
            // it announced meanwhile are this first start's too.
            std::lock_guard<std::mutex> wakeLock(wakeMutex_);
            for (const std::string& instance : early_) queue_->Add({end, instance, JobKind::Arrived});
        }
        {
            std::lock_guard<std::mutex> wakeLock(wakeMutex_);
            early_.clear();
            startedOnce_ = true;
        }
        stopping_ = false;
        reader_ = std::thread([this] { ReadLoop(); });
        for (unsigned i = 0; i < settings_.threads; ++i) workers_.emplace_back([this] { WorkLoop(); });
        started_ = true;
        LogWarning("processing " + std::to_string(settings_.threads) + " image(s) at once, output " +
                   OutputName(settings_.output) + ", from change " + std::to_string(position) + ", worker " +
                   settings_.workerPath);
    }

    // At OrthancStopped, or when the plugin is unloaded: the images being
    // processed finish, the queued ones stay in the log for the next start.
    void Stop() {
        std::lock_guard<std::mutex> lock(lifecycle_);
        if (!started_) return;
        queue_->Stop();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        {
            std::lock_guard<std::mutex> wakeLock(wakeMutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        reader_.join();
        started_ = false;
    }

    void Wake() {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            woken_ = true;
        }
        wake_.notify_all();
    }

    // A new instance announced: the reader finds it in the log, but before
    // the first start there is no place in the log yet to find it from.
    void Arrived(const std::string& instance) {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            if (!startedOnce_ && early_.size() < kCapacity) early_.push_back(instance);
        }
        Wake();
    }

    // Orthanc announces the deletion of a series or a study for it alone, and
    // of an instance with its ancestors that went with it. A study takes the
    // states in it along; a series or an instance leaves ours behind.
    void Deleted(OrthancPluginResourceType type, const std::string& id) {
        if (type != OrthancPluginResourceType_Instance && type != OrthancPluginResourceType_Series) return;
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            deletions_.push_back({type == OrthancPluginResourceType_Series, id});
        }
        Wake();
    }

    json Status() {
        json status = {{"version", QUORVEL_VERSION_STRING},
                       {"done", done_.load()},
                       {"failed", failed_.load()},
                       {"output", OutputName(settings_.output)},
                       {"threads", settings_.threads}};
        std::lock_guard<std::mutex> lock(lifecycle_);
        status["pending"] = started_ ? queue_->Pending() : 0;
        status["position"] = started_ ? queue_->Position() : 0;
        return status;
    }

    // Queued or running, or maybe still in the part of the log the reader
    // has not reached: then its job is still to come.
    bool IsPending(const std::string& instance) {
        {
            std::lock_guard<std::mutex> lock(lifecycle_);
            if (!started_) return true;
            if (queue_->IsPending(instance)) return true;
        }
        const auto last = RestGetJson("/changes?last");
        std::lock_guard<std::mutex> lock(lifecycle_);
        return !last || !last->contains("Last") || !started_ ||
               queue_->LastRead() < (*last)["Last"].get<std::int64_t>();
    }

    // Whether this instance is of a kind we process. `metadata` is its
    // expanded metadata.
    Examined Examine(const std::string& instance, const json& metadata) {
        Examined e;
        if (metadata.contains(std::to_string(kSourceMetadata))) {
            e.whyNot = "an object the plugin stored, not an image it processes";
            return e;
        }
        const std::string sopClass = metadata.value("SopClassUid", "");
        if (IsNotAnImage(sopClass)) {
            e.whyNot = "SOP Class " + sopClass + " holds no image";
            return e;
        }
        const auto series = RestGetJson("/instances/" + instance + "/series");
        std::string modality;
        if (series && series->is_object()) {
            e.series = series->value("ID", "");
            if (series->contains("MainDicomTags")) modality = (*series)["MainDicomTags"].value("Modality", "");
        }
        if (!settings_.modalities.count(modality))
            e.whyNot = "modality " + (modality.empty() ? std::string("(none)") : modality) +
                       " is not among Quorvel.Modalities";
        return e;
    }

    // The output recorded for a source, if it still exists.
    std::optional<std::string> OutputOf(const std::string& source) {
        auto output = bySource_.Get(source);
        if (output && !RestGet("/instances/" + *output)) return std::nullopt;
        return output;
    }

private:
    static constexpr std::size_t kCapacity = 2000;
    static constexpr int kNice = 19;
    // ioprio_set(2): IOPRIO_WHO_PROCESS, and the best-effort class (2) at its
    // lowest level (7).
    static constexpr int kIoprioWhoProcess = 1;
    static constexpr int kIoprioLowest = (2 << 13) | 7;

    void ReadLoop() {
        using namespace std::chrono;
        auto lastWrite = steady_clock::now();
        for (;;) {
            std::vector<std::pair<bool, std::string>> deletions;
            bool stopping;
            {
                std::unique_lock<std::mutex> lock(wakeMutex_);
                // A poll now and then as well, in case a wake-up was missed.
                wake_.wait_for(lock, milliseconds(500), [this] { return woken_ || stopping_; });
                woken_ = false;
                stopping = stopping_;
                deletions.swap(deletions_);
            }
            for (const auto& [series, id] : deletions) RemoveOutputsOf(series, id);
            if (!stopping) ReadChanges();
            const std::int64_t position = queue_->Position();
            if (position != written_ && (stopping || steady_clock::now() - lastWrite > milliseconds(250))) {
                if (SetGlobalProperty(kPositionProperty, std::to_string(position))) written_ = position;
                lastWrite = steady_clock::now();
            }
            if (stopping) return;
        }
    }

    void ReadChanges() {
        while (!queue_->Full()) {
            const auto page = RestGetJson("/changes?since=" + std::to_string(queue_->LastRead()) + "&limit=100");
            if (!page || !page->contains("Changes")) return;
            std::int64_t last = queue_->LastRead();
            for (const json& change : (*page)["Changes"]) {
                const std::int64_t seq = change.value("Seq", std::int64_t{0});
                if (seq <= last) continue;
                last = seq;
                if (change.value("ResourceType", "") != "Instance") continue;
                const std::string type = change.value("ChangeType", "");
                const std::string id = change.value("ID", "");
                // The changes the plugin's own writes made need no job: that
                // saves Orthanc's index two lookups for each.
                if (type == "NewInstance" && !TakeOwn(ownOutputs_, id))
                    queue_->Add({seq, id, JobKind::Arrived});
                else if (type == "UpdatedMetadata" && !TakeOwn(ownUpdates_, id))
                    queue_->Add({seq, id, JobKind::Check});
            }
            queue_->Read(last);
            if ((*page)["Changes"].empty() || page->value("Done", true)) return;
        }
    }

    // Counts of changes the plugin's own writes will make, by instance.
    using Own = std::unordered_map<std::string, int>;

    void ExpectOwn(Own& own, const std::string& id, int count = 1) {
        std::lock_guard<std::mutex> lock(ownMutex_);
        if ((own[id] += count) <= 0) own.erase(id);
    }

    bool TakeOwn(Own& own, const std::string& id) {
        std::lock_guard<std::mutex> lock(ownMutex_);
        const auto it = own.find(id);
        if (it == own.end()) return false;
        if (--it->second == 0) own.erase(it);
        return true;
    }

public:
    // A new detection was asked for: a run of the instance that began before
    // it must not have the last word.
    void NoteRequest(const std::string& id) {
        std::lock_guard<std::mutex> lock(ownMutex_);
        ++requests_[id];
        // Its change must make a job, whatever the plugin's own writes expect.
        ownUpdates_.erase(id);
    }

private:
    unsigned RequestsOf(const std::string& id) {
        std::lock_guard<std::mutex> lock(ownMutex_);
        const auto it = requests_.find(id);
        return it == requests_.end() ? 0 : it->second;
    }

    void WorkLoop() {
        // Below Orthanc's own threads, for the processor and the disk: storing
        // an image comes before processing one. The worker the first request
        // starts inherits the thread's priorities, and so do the children it
        // forks per image.
        const pid_t thread = pid_t(syscall(SYS_gettid));
        if (setpriority(PRIO_PROCESS, thread, kNice) != 0 ||
            syscall(SYS_ioprio_set, kIoprioWhoProcess, thread, kIoprioLowest) != 0)
            LogWarning("could not lower the priority of a processing thread");
        while (const auto job = queue_->Take()) {
            try {
                Run(*job);
            } catch (const std::exception& e) {
                LogError("instance " + job->instance + ": " + e.what());
            }
            queue_->Finish(*job);
        }
    }

    void Run(const Job& job) {
        if (settings_.output == OutputKind::ShutteredCopy) {
            // A copy being stored by another thread is marked as ours only once
            // Orthanc has it: wait until no store is half done.
            std::unique_lock<std::shared_mutex> wait(storing_);
        }
        const auto metadata = RestGetJson("/instances/" + job.instance + "/metadata?expand");
        if (!metadata) return;  // deleted meanwhile
        std::string state;
        const std::string reportKey = std::to_string(kReportMetadata);
        if (metadata->contains(reportKey)) {
            const json record = json::parse((*metadata)[reportKey].get<std::string>(), nullptr, false);
            state = record.is_object() ? record.value("state", "") : "";
        }
        // A report that is there is kept, unless a new detection was asked
        // for; an UpdatedMetadata entry matters only for that request.
        if (job.kind == JobKind::Check ? state != "pending" : !(state.empty() || state == "pending")) return;
        const Examined examined = Examine(job.instance, *metadata);
        if (examined.whyNot) return;
        const unsigned requests = RequestsOf(job.instance);
        // A run that a stop or a crash cut short may have stored its object
        // without recording it: the entries read again after a start, and new
        // detections, look for such objects in the study to replace them too.
        const std::vector<std::string> earlier =
            job.seq <= recoveryEnd_ || state == "pending" ? OutputsInStudy(job.instance) : std::vector<std::string>{};
        const auto dicom = InstanceDicom(job.instance);
        if (!dicom) return;

        Outcome outcome = ProcessImage(job.instance, *dicom, settings_);
        // One thread at a time writes to Orthanc's index: each write takes the
        // index's lock that storing an image takes too, and the threads'
        // writes at once would hold up the archive's own stores.
        std::lock_guard<std::mutex> writing(writes_);
        std::optional<std::string> stored;
        if (!outcome.output.empty()) {
            std::shared_lock<std::shared_mutex> storing(storing_);
            stored = StoreOutput(job.instance, outcome.output);
            if (!stored) {
                outcome.result.ok = false;
                outcome.result.error = "Orthanc did not store the " + std::string(OutputName(settings_.output));
                outcome.result.haveBox = false;
            } else {
                // The tool's report names both kinds of shutter output "shutter".
                outcome.result.outputs.push_back({"shutter", "/instances/" + *stored});
            }
        }
        const std::string seriesKey = examined.series + "/" + job.instance;
        std::optional<std::string> before;
        if (stored) {
            before = bySource_.Set(job.instance, *stored);
            bySeries_.Set(seriesKey, *stored);
        } else {
            before = bySource_.Remove(job.instance);
            bySeries_.Remove(seriesKey);
        }

        ojson record = {{"state", outcome.result.ok ? "done" : "failed"}};
        const ojson report = tool::ReportObject(outcome.result, false);
        for (const auto& [key, value] : report.items()) record[key] = value;
        const bool isState = settings_.output == OutputKind::PresentationState;
        record["presentation_state"] = isState && stored ? json(*stored) : json(nullptr);
        record["shuttered_copy"] = !isState && stored ? json(*stored) : json(nullptr);
        record["error"] = outcome.result.ok ? json(nullptr) : json(outcome.result.error);
        ExpectOwn(ownUpdates_, job.instance);
        if (!RestPut(MetadataUri(job.instance, kReportMetadata), record.dump())) {
            ExpectOwn(ownUpdates_, job.instance, -1);
            LogError("instance " + job.instance + ": could not store its report");
        }
        // Asked again while this run went on: the report just written is of
        // the earlier request, so the instance is marked pending once more.
        if (RequestsOf(job.instance) != requests)
            RestPut(MetadataUri(job.instance, kReportMetadata), json{{"state", "pending"}}.dump());
        // The earlier result goes only once the new one is in place.
        if (before && before != stored) RestDelete("/instances/" + *before);
        for (const std::string& output : earlier)
            if (output != stored && output != before) RestDelete("/instances/" + output);
        (outcome.result.ok ? done_ : failed_)++;
        if (!outcome.result.ok) LogWarning("instance " + job.instance + " failed: " + outcome.result.error);
    }

    // The objects in the study of `source` that carry its id as ours.
    std::vector<std::string> OutputsInStudy(const std::string& source) {
        std::vector<std::string> outputs;
        const auto study = RestGetJson("/instances/" + source + "/study");
        if (!study || !study->is_object()) return outputs;
        const auto series = RestGetJson("/studies/" + study->value("ID", "") + "/series");
        if (!series || !series->is_array()) return outputs;
        const auto own = RestGetJson("/instances/" + source + "/series");
        const std::string sourceSeries = own && own->is_object() ? own->value("ID", "") : "";
        for (const json& one : *series) {
            if (!one.contains("Instances") || !one["Instances"].is_array()) continue;
            // A state is in a series of its own, a shuttered copy in its image's.
            const bool candidate =
                settings_.output == OutputKind::ShutteredCopy
                    ? one.value("ID", "") == sourceSeries
                    : one.contains("MainDicomTags") && one["MainDicomTags"].value("Modality", "") == "PR";
            if (!candidate) continue;
            for (const json& instance : one["Instances"]) {
                const std::string id = instance.get<std::string>();
                if (id == source) continue;
                const auto mark = RestGet(MetadataUri(id, kSourceMetadata));
                if (mark && *mark == source) outputs.push_back(id);
            }
        }
        return outputs;
    }

    std::optional<std::string> StoreOutput(const std::string& source, const std::string& dicom) {
        const auto answer = RestPost("/instances", dicom);
        if (!answer) return std::nullopt;
        const json parsed = json::parse(*answer, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("ID")) return std::nullopt;
        const std::string id = parsed["ID"].get<std::string>();
        // Orthanc announced it during the store: whether the reader saw that
        // already or not, its job would find the mark below and do nothing.
        if (parsed.value("Status", "") == "Success") ExpectOwn(ownOutputs_, id);
        ExpectOwn(ownUpdates_, id);
        if (!RestPut(MetadataUri(id, kSourceMetadata), source)) ExpectOwn(ownUpdates_, id, -1);
        return id;
    }

    void RemoveOutputsOf(bool series, const std::string& id) {
        std::vector<std::string> outputs;
        if (series) {
            outputs = bySeries_.RemoveGroup(id);
        } else if (const auto output = bySource_.Remove(id)) {
            outputs.push_back(*output);
        }
        for (const std::string& output : outputs) {
            // Gone already when it was in the deleted series or study itself.
            if (RestDelete("/instances/" + output))
                LogInfo((series ? "series " : "instance ") + id + " deleted: " + OutputName(settings_.output) + " " +
                        output + " deleted with it");
        }
    }

    Settings settings_;
    OutputIndex bySource_, bySeries_;
    std::mutex lifecycle_;
    bool started_ = false;
    std::unique_ptr<WorkQueue> queue_;
    std::thread reader_;
    std::vector<std::thread> workers_;
    std::int64_t written_ = 0;      // the position last stored
    std::int64_t recoveryEnd_ = 0;  // the log's end at start: entries up to it may have been run before

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::vector<std::pair<bool, std::string>> deletions_;  // (a series?, its id)
    std::vector<std::string> early_;                       // announced before the start
    bool startedOnce_ = false;

    std::shared_mutex storing_;
    std::mutex writes_;
    std::mutex ownMutex_;
    Own ownOutputs_, ownUpdates_;
    std::unordered_map<std::string, unsigned> requests_;
    std::atomic<std::uint64_t> done_{0}, failed_{0};
};

std::unique_ptr<Engine> engine;

// ---- REST API ----

void Answer(OrthancPluginRestOutput* output, const json& body) {
    const std::string text = body.dump(2);
    OrthancPluginAnswerBuffer(Context(), output, text.data(), uint32_t(text.size()), "application/json");
}

void Refuse(OrthancPluginRestOutput* output, uint16_t status, const std::string& message) {
    const std::string text = json{{"error", message}}.dump(2);
    OrthancPluginSetHttpHeader(Context(), output, "Content-Type", "application/json");
    OrthancPluginSendHttpStatus(Context(), output, status, text.data(), uint32_t(text.size()));
}

// The body of a POST .../detect: none, or an empty JSON object.
bool EmptyBody(const OrthancPluginHttpRequest* request) {
    if (request->bodySize == 0) return true;
    const std::string body(static_cast<const char*>(request->body), request->bodySize);
    const json parsed = json::parse(body, nullptr, false);
    return parsed.is_object() && parsed.empty();
}

// Marks an instance's report pending: the UpdatedMetadata entry this makes
// in the change log queues it.
bool Request(const std::string& instance) {
    engine->NoteRequest(instance);
    return bool(RestPut(MetadataUri(instance, kReportMetadata), json{{"state", "pending"}}.dump()));
}

// A handler behind the checks every call shares: its one method, and no
// exception into Orthanc.
template <OrthancPluginHttpMethod Method, void (*Handler)(OrthancPluginRestOutput*, const OrthancPluginHttpRequest*)>
OrthancPluginErrorCode Guarded(OrthancPluginRestOutput* output, const char*, const OrthancPluginHttpRequest* request) {
    try {
        if (request->method == Method)
            Handler(output, request);
        else
            OrthancPluginSendMethodNotAllowed(Context(), output,
                                              Method == OrthancPluginHttpMethod_Get ? "GET" : "POST");
    } catch (const std::exception& e) {
        LogError(std::string("REST call failed: ") + e.what());
        Refuse(output, 500, "internal error");
    }
    return OrthancPluginErrorCode_Success;
}

// The id in the URL; empty when the URL has none.
std::string IdOf(const OrthancPluginHttpRequest* request) {
    return request->groupsCount == 1 ? request->groups[0] : "";
}

// An instance's expanded metadata; nothing for an id that is no instance.
std::optional<json> MetadataOf(const std::string& id) {
    return IsOrthancId(id) ? RestGetJson("/instances/" + id + "/metadata?expand") : std::nullopt;
}

void GetStatus(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest*) { Answer(output, engine->Status()); }

void GetInstance(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request) {
    const std::string id = IdOf(request);
    const auto metadata = MetadataOf(id);
    if (!metadata) {
        Refuse(output, 404, "no instance " + id);
        return;
    }
    const std::string key = std::to_string(kReportMetadata);
    ojson record =
        metadata->contains(key) ? ojson::parse((*metadata)[key].get<std::string>(), nullptr, false) : ojson();
    if (!record.is_object()) {
        if (const auto why = engine->Examine(id, *metadata).whyNot) {
            record = {{"state", "skipped"}, {"error", "not processed: " + *why}};
        } else if (engine->IsPending(id) || RestGet(MetadataUri(id, kReportMetadata))) {
            // (A report written since the first look: its job just finished.)
            record = {{"state", "pending"}};
        } else {
            record = {{"state", "skipped"},
                      {"error",
                       "not processed: stored before the plugin's first start (POST "
                       "/quorvel/instances/" +
                           id + "/detect processes it)"}};
        }
    }
    if (record.value("state", "") != "pending") {
        // An object of ours that someone deleted is not reported as there.
        for (const char* field : {"presentation_state", "shuttered_copy"})
            if (record.contains(field) && record[field].is_string() && !engine->OutputOf(id)) record[field] = nullptr;
    }
    for (const char* field : {"presentation_state", "shuttered_copy", "error"})
        if (!record.contains(field)) record[field] = nullptr;
    Answer(output, record);
}

void DetectInstance(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request) {
    const std::string id = IdOf(request);
    const auto metadata = MetadataOf(id);
    if (!metadata) {
        Refuse(output, 404, "no instance " + id);
        return;
    }
    if (!EmptyBody(request)) {
        Refuse(output, 400, "the body must be empty or {}");
        return;
    }
    if (const auto why = engine->Examine(id, *metadata).whyNot) {
        Refuse(output, 400, "instance " + id + " is not processed: " + *why);
        return;
    }
    if (!Request(id)) {
        Refuse(output, 404, "no instance " + id);
        return;
    }
    Answer(output, {{"state", "pending"}, {"instances", {id}}});
}

void DetectStudy(OrthancPluginRestOutput* output, const OrthancPluginHttpRequest* request) {
    const std::string id = IdOf(request);
    const auto instances = IsOrthancId(id) ? RestGetJson("/studies/" + id + "/instances") : std::nullopt;
    if (!instances || !instances->is_array()) {
        Refuse(output, 404, "no study " + id);
        return;
    }
    if (!EmptyBody(request)) {
        Refuse(output, 400, "the body must be empty or {}");
        return;
    }
    json queued = json::array();
    for (const json& instance : *instances) {
        const std::string child = instance.value("ID", "");
        const auto metadata = MetadataOf(child);
        if (metadata && !engine->Examine(child, *metadata).whyNot && Request(child)) queued.push_back(child);
    }
    Answer(output, {{"state", "pending"}, {"instances", queued}});
}

OrthancPluginErrorCode OnChange(OrthancPluginChangeType change, OrthancPluginResourceType resource, const char* id) {
    try {
        switch (change) {
            case OrthancPluginChangeType_OrthancStarted:
                engine->Start();
                break;
            case OrthancPluginChangeType_OrthancStopped:
                engine->Stop();
                break;
            case OrthancPluginChangeType_NewInstance:
            case OrthancPluginChangeType_UpdatedMetadata:
                if (resource == OrthancPluginResourceType_Instance)
                    change == OrthancPluginChangeType_NewInstance&& id != nullptr ? engine->Arrived(id)
                                                                                  : engine->Wake();
                break;
            case OrthancPluginChangeType_Deleted:
                if (id != nullptr) engine->Deleted(resource, id);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        LogError(std::string("change callback: ") + e.what());
    }
    return OrthancPluginErrorCode_Success;
}

}  // namespace
}  // namespace quorvel::orthanc

using namespace quorvel::orthanc;

extern "C" {

ORTHANC_PLUGINS_API int32_t OrthancPluginInitialize(OrthancPluginContext* context) {
    SetContext(context);
    if (!OrthancPluginCheckVersion(context)) {
        LogError("this Orthanc is older than the SDK the plugin was built with");
        return -1;
    }
    OrthancPluginSetDescription(context, "Finds the exposed field of radiographs and stores a presentation state");
    try {
        char* configuration = OrthancPluginGetConfiguration(context);
        if (configuration == nullptr) throw SettingsError("Orthanc gave no configuration");
        const std::string text(configuration);
        OrthancPluginFreeString(context, configuration);
        // The cores Orthanc may run on (a container's or a taskset's), not the machine's.
        cpu_set_t allowed;
        const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                   ? unsigned(CPU_COUNT(&allowed))
                                   : std::max(1u, std::thread::hardware_concurrency());
        Settings settings = ParseSettings(text, cores);
        settings.workerPath = FindWorker(settings);
        engine = std::make_unique<Engine>(std::move(settings));
    } catch (const std::exception& e) {
        // Orthanc stops when a plugin's initialisation fails: the message says why.
        LogError(std::string("wrong configuration, Orthanc is not started: ") + e.what());
        return -1;
    }
    constexpr auto kGet = OrthancPluginHttpMethod_Get;
    constexpr auto kPost = OrthancPluginHttpMethod_Post;
    OrthancPluginRegisterRestCallbackNoLock(context, "/quorvel/status", Guarded<kGet, GetStatus>);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quorvel/instances/([^/]*)", Guarded<kGet, GetInstance>);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quorvel/instances/([^/]*)/detect",
                                            Guarded<kPost, DetectInstance>);
    OrthancPluginRegisterRestCallbackNoLock(context, "/quorvel/studies/([^/]*)/detect", Guarded<kPost, DetectStudy>);
    OrthancPluginRegisterOnChangeCallback(context, OnChange);
    return 0;
}

ORTHANC_PLUGINS_API void OrthancPluginFinalize() {
    if (engine) engine->Stop();
    engine.reset();
}

ORTHANC_PLUGINS_API const char* OrthancPluginGetName() { return "quorvel"; }

ORTHANC_PLUGINS_API const char* OrthancPluginGetVersion() { return QUORVEL_VERSION_STRING; }

}  // extern "C"
