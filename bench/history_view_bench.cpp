// Opening the window's history over 10,000 jobs: the longest time the GUI thread is kept from
// its event loop (a timer ticking every millisecond measures the gaps), against the time the
// read and the rows take on their own. Also one keystroke of the filter. Run under Xvfb or with
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app/history_rows.hpp"
#include "storage/signing_history.hpp"
#include "tests/support/temporary_directory.hpp"
#include "ui/history_view.hpp"

using namespace kesto;

namespace {

constexpr int jobs = 10'000;

// Jobs as the agent writes them (received, then delivered), filling the rotated files as
// rotation would, oldest first; written directly, without a flush per line.
void writeHistory(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    const HistoryLimits limits;
    std::vector<std::string> files(1);
    const auto start = now() - std::chrono::hours(24 * 150);
    for (int i = 0; i < jobs; ++i) {
        const auto id = Uuid::random();
        const auto at = start + std::chrono::minutes(20 * i);
        files.back() += toJSON(HistoryEntry{.jobId = id,
                                            .account = "+7 (***) ***-**-67",
                                            .deviceId = Uuid::random().lower(),
                                            .certificateSubject = "Иванов Иван Иванович",
                                            .certificateThumbprint = std::string(40, 'A'),
                                            .sha256 = std::string(64, 'b'),
                                            .size = 20'000 + static_cast<std::uint64_t>(i),
                                            .documentKind = "Файл",
                                            .receivedAt = at,
                                            .outcome = HistoryOutcome::received})
                            .dump() +
                        "\n";
        files.back() += toJSON(HistoryEntry{.jobId = id,
                                            .deliveredAt = at + std::chrono::seconds(3),
                                            .outcome = HistoryOutcome::signed_})
                            .dump() +
                        "\n";
        if (files.back().size() >= limits.fileBytes - 1024) {
            files.emplace_back();
        }
    }
    if (files.size() > static_cast<std::size_t>(limits.keptFiles) + 1) {
        std::fprintf(stderr, "10,000 jobs do not fit the history's files\n");
        std::exit(1);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto index = files.size() - 1 - i;
        const auto name = index == 0 ? std::string("history.jsonl")
                                     : "history." + std::to_string(index) + ".jsonl";
        std::ofstream(directory / name, std::ios::binary) << files[i];
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    kesto::testing::TemporaryDirectory root;
    writeHistory(historyDirectory(root.path()));

    QElapsedTimer clock;
    clock.start();
    const auto contents = SigningHistory(historyDirectory(root.path())).read();
    const auto readMs = clock.elapsed();
    clock.restart();
    std::size_t cells = 0;
    for (const auto& entry : contents.entries) {
        cells += historyRow(entry).time.size();
    }
    const auto rowsMs = clock.elapsed();
    std::printf("entries %zu, skipped lines %zu; read %lld ms, rows %lld ms (%zu)\n",
                contents.entries.size(), contents.skippedLines, static_cast<long long>(readMs),
                static_cast<long long>(rowsMs), cells);

    // The gaps between ticks of a 1 ms timer: how long the loop was kept busy.
    qint64 longest = 0;
    QElapsedTimer sinceTick;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout,
                     [&] { longest = std::max(longest, sinceTick.restart()); });
    qint64 worstOpen = 0;
    for (int round = 0; round < 5; ++round) {
        sinceTick.start();
        probe.start();
        longest = 0;
        clock.restart();
        kesto::ui::HistoryView view(root.path());
        view.show();
        if (!QTest::qWaitFor([&view] { return !view.reading(); }, 30'000)) {
            std::fprintf(stderr, "the history never loaded\n");
            return 1;
        }
        const auto openMs = clock.elapsed();
        QTest::qWait(100);
        probe.stop();
        worstOpen = std::max(worstOpen, longest);
        std::printf("open %d: loaded after %lld ms, longest GUI-thread block %lld ms\n", round,
                    static_cast<long long>(openMs), static_cast<long long>(longest));

        auto* filter = view.findChild<QLineEdit*>(QStringLiteral("historyFilter"));
        clock.restart();
        filter->setText(QStringLiteral("20017"));
        const auto filterMs = clock.elapsed();
        clock.restart();
        filter->clear();
        std::printf("        filter keystroke %lld ms, clearing it %lld ms\n",
                    static_cast<long long>(filterMs), static_cast<long long>(clock.elapsed()));
    }
    std::printf("worst GUI-thread block while opening: %lld ms (target: at most 50 ms)\n",
                static_cast<long long>(worstOpen));
    return 0;
}
