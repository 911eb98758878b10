#pragma once

#include "catalogue/ModelFit.h"
#include "ui/kit/Elements.h"

struct FitLineStyle
{
    TextStyle text{Type::label, Type::semibold};
    int spacing = Space::sm;
};

// Whether a choice fits this computer, as one tinted line: mint when it fits, amber when
// it is tight, coral when it is too big. Hidden while there is no verdict.
class FitLine : public QWidget
{
    Q_OBJECT
public:
    explicit FitLine(QWidget *parent = nullptr, const FitLineStyle &style = {});

    void setVerdict(std::optional<ModelFit::Verdict> verdict, const QString &text);
    QString text() const;

    static QColor tint(ModelFit::Verdict verdict);
    static QString symbol(ModelFit::Verdict verdict);

private:
    SymbolView *m_symbol;
    TextLabel *m_text;
};
