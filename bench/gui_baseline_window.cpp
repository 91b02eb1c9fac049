// Baseline for the desktop program's start-up figure: the same toolkit showing an empty window
// of the same size, nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle("Baseline window");
    window.setMinimumSize(800, 768);
    window.show();
    return QApplication::exec();
}
