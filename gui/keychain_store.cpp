// The credential store of the platform through QtKeychain. On Linux it is built as a small module
// of its own that the desktop program loads when it first reads or writes the token, after its
// window shows: QtKeychain brings the D-Bus libraries with it.
#include "gui/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <utility>

namespace velmora::gui {

namespace {

// Runs a keychain job to its end, processing events meanwhile; false on time-out.
bool run_job(QKeychain::Job& job, std::chrono::milliseconds timeout) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job.start();
    if (!finished) loop.exec();
    return finished;
}

[[noreturn]] void fail(const char* what, const QKeychain::Job& job) {
    throw CredentialStoreError(std::string(what) + ": " + job.errorString().toStdString());
}

}  // namespace

void KeychainCredentialStore::start_read(QObject* context,
                                         std::function<void(TokenReadOutcome)> done) {
    auto* job = new QKeychain::ReadPasswordJob(SERVICE);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(KEY);
    // Delivered once: by the job's end, or by the time limit when the store does not answer.
    auto delivered = std::make_shared<bool>(false);
    auto deliver = [delivered, done = std::move(done)](TokenReadOutcome outcome) {
        if (std::exchange(*delivered, true)) return;
        done(std::move(outcome));
    };
    QObject::connect(job, &QKeychain::Job::finished, context, [deliver](QKeychain::Job* ended) {
        TokenReadOutcome outcome;
        if (ended->error() == QKeychain::NoError) {
            outcome.token = static_cast<QKeychain::ReadPasswordJob*>(ended)->textData();
        } else if (ended->error() != QKeychain::EntryNotFound) {
            outcome.error =
                "Unable to read the access token: " + ended->errorString().toStdString();
        }
        deliver(std::move(outcome));
    });
    QTimer::singleShot(timeout_, context, [deliver] {
        deliver({std::nullopt, std::string("The credential store did not answer")});
    });
    job->start();
}

std::optional<QString> KeychainCredentialStore::read_token() {
    QKeychain::ReadPasswordJob job(SERVICE);
    job.setKey(KEY);
    if (!run_job(job, timeout_)) throw CredentialStoreError("The credential store did not answer");
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError) fail("Unable to read the access token", job);
    return job.textData();
}

void KeychainCredentialStore::write_token(const QString& token) {
    if (token.isEmpty()) {
        QKeychain::DeletePasswordJob job(SERVICE);
        job.setKey(KEY);
        if (!run_job(job, timeout_)) {
            throw CredentialStoreError("The credential store did not answer");
        }
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
            fail("Unable to remove the access token", job);
        }
        return;
    }
    QKeychain::WritePasswordJob job(SERVICE);
    job.setKey(KEY);
    job.setTextData(token);
    if (!run_job(job, timeout_)) throw CredentialStoreError("The credential store did not answer");
    if (job.error() != QKeychain::NoError) fail("Unable to store the access token", job);
}

}  // namespace velmora::gui
