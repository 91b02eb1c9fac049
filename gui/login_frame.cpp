/*
 * Builds the login screen, splitting a "host:port" text into two fields and joining them again
 * when the user logs in. Changes to host, port or token decide afresh whether Login can be
 * pressed. A login checks port and host, waits if the stored token is still being read, then gives
 * a background job its own copies of the values; the outcome is either the login callback or a
 * failure message. The server name, SSL and token strings are held as plain pointers, so they must
 * outlive the frame.
 */
#include "gui/login_frame.h"

#include "gui/background_job.h"
#include "gui/widgets.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <utility>
#include <variant>

namespace velmora::gui {

namespace {

constexpr const char* DEFAULT_PORT = "8000";

// Rethrows the stored exception because its text can only be reached by catching it by type. The
// pointer must not be null: rethrowing a null one is undefined.
QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

QString construct_server_address_string(const QString& host, const QString& port) {
    return host + ":" + port;
}

// Cuts at the first colon: "qa1:8000" gives "qa1", and "qa1" without a colon comes back whole.
// Only an empty input gives no value; ":8000" gives an empty host.
std::optional<QString> extract_ip_address_from_server_string(const QString& server) {
    if (server.isEmpty()) return std::nullopt;
    const qsizetype colon = server.indexOf(':');
    return colon < 0 ? server : server.left(colon);
}

// Takes the text between the first colon and the second, or the end: "qa1:8000" and "qa1:8000:x"
// both give "8000". No colon, or a port such as "" or "80a", gives no value, and the constructor
// then falls back to DEFAULT_PORT.
std::optional<QString> extract_port_from_server_string(const QString& server) {
    const qsizetype first = server.indexOf(':');
    if (first < 0) return std::nullopt;
    const qsizetype second = server.indexOf(':', first + 1);
    const QString port =
        second < 0 ? server.mid(first + 1) : server.mid(first + 1, second - first - 1);
    if (!is_server_port_valid(port)) return std::nullopt;
    return port;
}

bool is_server_port_valid(const QString& port) {
    // The pattern also matches an empty text, hence the separate isEmpty test below.
    static const QRegularExpression digits("^[0-9]*$");
    return !port.isEmpty() && digits.match(port).hasMatch();
}

LoginFrame::LoginFrame(ObservableString* server_name, ObservableString* ssl,
                       ObservableString* token, std::function<void()> login_callback,
                       TokenServices services, QWidget* parent)
    : QWidget(parent),
      server_name_(server_name),
      ssl_(ssl),
      token_(token),
      login_callback_(std::move(login_callback)),
      services_(std::move(services)),
      host_(extract_ip_address_from_server_string(server_name->get()).value_or("")),
      port_(extract_port_from_server_string(server_name->get()).value_or(DEFAULT_PORT)) {
    // Lets the frame itself hold the keyboard focus, which keyPressEvent needs to take Return as a
    // login.
    setFocusPolicy(Qt::StrongFocus);

    // One block, centred both ways.
    auto* outer = new QGridLayout(this);
    outer->setRowStretch(0, 1);
    outer->setRowStretch(2, 1);
    outer->setColumnStretch(0, 1);
    outer->setColumnStretch(2, 1);
    auto* block = new QWidget(this);
    outer->addWidget(block, 1, 1);

    auto* grid = new QGridLayout(block);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(PADDING);
    grid->setVerticalSpacing(PADDING);
    grid->setColumnStretch(1, 1);

    logo_label_ = new QLabel(block);
    logo_label_->setPixmap(load_image("resources/QRA_Agent_Logo.png"));
    logo_label_->setAlignment(Qt::AlignCenter);
    // Ten times the spacing above and below the logo.
    logo_label_->setFixedHeight(logo_label_->pixmap().height() + 2 * 10 * PADDING);
    grid->addWidget(logo_label_, 0, 0, 1, 4);

    auto* host_label = new QLabel("Server Host", block);
    grid->addWidget(host_label, 1, 0, Qt::AlignRight);
    host_entry_ = new QLineEdit(block);
    host_entry_->setMinimumWidth(220);
    bind_line_edit(host_entry_, &host_);
    grid->addWidget(host_entry_, 1, 1);
    grid->addWidget(new QLabel("Server Port", block), 1, 2);
    port_spinbox_ = new Spinbox(block, &port_, 1, 65535);
    port_spinbox_->setMinimumWidth(90);
    grid->addWidget(port_spinbox_, 1, 3);
    ssl_check_ = new QCheckBox("SSL", block);
    bind_check_box(ssl_check_, ssl_);
    grid->addWidget(ssl_check_, 1, 4);

    grid->addWidget(new QLabel("Access Token", block), 2, 0, Qt::AlignRight);
    token_entry_ = new QLineEdit(block);
    token_entry_->setEchoMode(QLineEdit::Password);
    bind_line_edit(token_entry_, token_);
    grid->addWidget(token_entry_, 2, 1, 1, 3);

    login_button_ = new QPushButton("Login", block);
    grid->addWidget(login_button_, 3, 3, Qt::AlignRight);

    message_label_ = new QLabel(block);
    message_label_->setWordWrap(true);
    message_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(message_label_, 4, 0, 1, 3);

    login_button_->setEnabled(!host_.get().isEmpty());
    connect(&host_, &ObservableString::changed, this, &LoginFrame::update_login_button);
    connect(&port_, &ObservableString::changed, this, &LoginFrame::update_login_button);
    connect(token_, &ObservableString::changed, this, &LoginFrame::update_login_button);
    connect(login_button_, &QPushButton::clicked, this, &LoginFrame::login);
}

void LoginFrame::update_login_button() {
    login_button_->setEnabled(!host_.get().isEmpty() && is_server_port_valid(port_.get()) &&
                              !token_->get().isEmpty());
}

void LoginFrame::keyPressEvent(QKeyEvent* event) {
    // Return on the screen itself, not in one of its fields.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        focusWidget() == this) {
        login();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Return and set_token_pending reach this without the button, so port and host are checked here
// again rather than left to the button's enabled state.
void LoginFrame::login() {
    if (!is_server_port_valid(port_.get())) {
        message_label_->setText("Invalid port entered");
        return;
    }
    if (host_.get().isEmpty()) {
        message_label_->setText("No host entered");
        return;
    }
    if (token_pending_) {
        login_waiting_ = true;
        message_label_->setText("Reading the stored access token...");
        return;
    }
    message_label_->setText("Logging in...");
    // Set before the check runs, so the address stays in the shared string even when the login
    // fails.
    server_name_->set(construct_server_address_string(host_.get(), port_.get()));

    const std::string server = server_name_->get().toStdString();
    const bool is_ssl = ssl_->get() == "1";
    const std::string token = token_->get().toStdString();
    // The job gets copies of the function and the three values, so it reads neither the frame nor
    // the observable strings while the user may be editing them.
    auto verify = services_.verify_token;
    run_background_job<std::monostate>(
        this,
        [this](std::optional<std::monostate> value, std::exception_ptr error) {
            if (value) {
                message_label_->clear();
                login_callback_();
            } else {
                on_login_finished(error);
            }
        },
        [verify, server, is_ssl, token] {
            // Failure is reported by throwing; a plain return means the token was accepted, and
            // the monostate only stands for "no error".
            verify(server, is_ssl, token);
            return std::monostate{};
        });
}

// The flag is stored before login() runs, or login() would see the read as pending and wait again.
// The exchange clears the waiting mark first, so several Login presses during one read lead to a
// single login when it ends.
void LoginFrame::set_token_pending(bool pending) {
    token_pending_ = pending;
    if (!pending && std::exchange(login_waiting_, false)) login();
}

void LoginFrame::on_login_finished(std::exception_ptr error) {
    message_label_->setText(QString("Failed to login: %1").arg(error_text(error)));
}

}  // namespace velmora::gui
