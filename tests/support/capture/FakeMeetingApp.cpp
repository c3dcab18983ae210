// A stand-in meeting application: plays a sound file through the sound server as an ordinary client, so its
// playback stream carries this process's id like any application's.
//
//   corvane-fake-meeting-app [--device SINK] [--name NAME] [--id ID] [--loop] [--repeat N] [--start-on-signal] FILE
//
// --device  the sink to play into (the server's default otherwise)
// --name    the client's application name (default "Fake Meeting")
// --id      the client's application id (none by default)
// --loop    play the file again and again until killed
// --repeat  play the file N times (default 1)
// --start-on-signal  play silence until SIGUSR1 arrives, then the file (its stream exists before the speech starts)
//
// The stream keeps about 50 ms queued in the server, so what is written is heard (and captured) at once.
// It prints "playing" on standard output once its stream is open, and exits 0 after the last play.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t started = 0;
void onStart(int) { started = 1; }

int usage(const char* why) {
    std::fprintf(stderr, "corvane-fake-meeting-app: %s\nusage: corvane-fake-meeting-app [--device SINK] [--name NAME] "
                         "[--id ID] [--loop] [--repeat N] [--start-on-signal] FILE\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string device, name = "Fake Meeting", id, file;
    bool loop = false, onSignal = false;
    long repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "--device") {
            if (!value(device)) return usage("--device needs a sink name");
        } else if (a == "--name") {
            if (!value(name)) return usage("--name needs a text");
        } else if (a == "--id") {
            if (!value(id)) return usage("--id needs a text");
        } else if (a == "--loop") {
            loop = true;
        } else if (a == "--start-on-signal") {
            onSignal = true;
        } else if (a == "--repeat") {
            std::string n;
            if (!value(n)) return usage("--repeat needs a count");
            char* end = nullptr;
            repeat = std::strtol(n.c_str(), &end, 10);
            if (!end || *end || repeat < 1) return usage("--repeat needs a positive count");
        } else if (!a.empty() && a[0] == '-') {
            return usage(("unknown option " + a).c_str());
        } else if (file.empty()) {
            file = a;
        } else {
            return usage("only one file can be played");
        }
    }
    if (file.empty()) return usage("no file given");

    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound) return usage(sf_strerror(nullptr));
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t read = sf_readf_float(sound, samples.data(), info.frames);
    sf_close(sound);
    samples.resize(static_cast<std::size_t>(read) * static_cast<std::size_t>(info.channels));

    // The id is a client property; libpulse takes extra client properties from the environment.
    if (!id.empty()) setenv("PULSE_PROP_application.id", id.c_str(), 1);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(info.samplerate),
                              static_cast<std::uint8_t>(info.channels)};
    if (onSignal) {
        struct sigaction action {};
        action.sa_handler = onStart;
        sigaction(SIGUSR1, &action, nullptr);
    }
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* out = pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK, device.empty() ? nullptr : device.c_str(),
                                   "meeting audio", &spec, nullptr, &attributes, &error);
    if (!out) {
        std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    // Silence, 20 ms at a time, until told to start.
    const std::vector<float> silence(static_cast<std::size_t>(info.samplerate / 50) * static_cast<std::size_t>(info.channels));
    while (onSignal && !started) {
        if (pa_simple_write(out, silence.data(), silence.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
            pa_simple_free(out);
            return 1;
        }
    }
    for (long played = 0; loop || played < repeat; ++played) {
        if (pa_simple_write(out, samples.data(), samples.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "corvane-fake-meeting-app: %s\n", pa_strerror(error));
            pa_simple_free(out);
            return 1;
        }
    }
    pa_simple_drain(out, &error);
    pa_simple_free(out);
    return 0;
}
