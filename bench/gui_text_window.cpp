// Second baseline for the desktop program's start-up figure: the same toolkit showing a window
// of the same size with a little text (a label, a line edit and a button), so that it pays, as
// any window with text does, for setting up fontconfig and loading a font.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Baseline window with text");
    window.setMinimumSize(800, 768);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel("Server address"));
    column->addWidget(new QLineEdit("localhost"));
    column->addWidget(new QPushButton("Login"));
    window.show();
    return QApplication::exec();
}
