/*
 * Supplies the default deferred read: read_token() runs from the event loop, and a standard
 * exception becomes the outcome's error.
 */
#include "gui/credential_store.h"

#include <QTimer>

#include <utility>

namespace velmora::gui {

void CredentialStore::start_read(QObject* context, std::function<void(TokenReadOutcome)> done) {
    // The lambda holds a bare this, so the store must outlive the pending read unless context goes
    // first.
    QTimer::singleShot(0, context, [this, done = std::move(done)] {
        TokenReadOutcome outcome;
        try {
            outcome.token = read_token();
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        done(std::move(outcome));
    });
}

}  // namespace velmora::gui
