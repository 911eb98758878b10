/*
 * Turns a verdict into a tinted symbol beside wrapping text. The widget's own hidden flag records
 * whether there is a verdict: setVerdict() sets it and text() reads it back.
 */
#include "ui/store/FitLine.h"

#include <QHBoxLayout>

FitLine::FitLine(QWidget *parent, const FitLineStyle &style)
    : QWidget(parent)
{
    auto *row = plainRow(style.spacing);
    setLayout(row);
    m_symbol = new SymbolView(QString(), style.text.size, Tint::secondary());
    m_text = new TextLabel(QString(), style.text, Tint::secondary());
    m_text->setWrapping();
    row->addWidget(m_symbol, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    setVisible(false);
}

void FitLine::setVerdict(std::optional<ModelFit::Verdict> verdict, const QString &text)
{
    setVisible(verdict.has_value());
    // Symbol, tints and text keep their last values here; being hidden is what makes text() answer
    // with an empty string.
    if (!verdict)
        return;
    m_symbol->setSymbol(symbol(*verdict));
    m_symbol->setTint(tint(*verdict));
    m_text->setTint(tint(*verdict));
    m_text->setText(text);
}

QString FitLine::text() const
{
    // isHidden() looks at this widget's own flag, so the text is available even before the parent
    // is shown.
    return isHidden() ? QString() : m_text->text();
}

QColor FitLine::tint(ModelFit::Verdict verdict)
{
    switch (verdict) {
    case ModelFit::Verdict::Fits:
        return NimbrelTheme::mint();
    case ModelFit::Verdict::Tight:
        return NimbrelTheme::amber();
    // Leaves the switch for the coral return, which also serves as the value for the end of the
    // function.
    case ModelFit::Verdict::TooBig:
        break;
    }
    return NimbrelTheme::coral();
}

QString FitLine::symbol(ModelFit::Verdict verdict)
{
    switch (verdict) {
    case ModelFit::Verdict::Fits:
        return QStringLiteral("checkmark.circle.fill");
    case ModelFit::Verdict::Tight:
        return QStringLiteral("exclamationmark.triangle.fill");
    case ModelFit::Verdict::TooBig:
        break;
    }
    return QStringLiteral("xmark.circle.fill");
}
