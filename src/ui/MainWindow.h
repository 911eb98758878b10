#pragma once

#include "core/AppContext.h"

#include <QWidget>

// The main window shell: titled "Nimbrel", never smaller than 1060 × 700.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{1060, 700};

    explicit MainWindow(const AppContext &context, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    AppContext m_context;
    bool m_shown = false;
};
