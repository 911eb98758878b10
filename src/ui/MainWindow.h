#pragma once

#include <QWidget>

// The main window shell: titled "Nimbrel", never smaller than 1060 × 700.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{1060, 700};

    explicit MainWindow(QWidget *parent = nullptr);
};
