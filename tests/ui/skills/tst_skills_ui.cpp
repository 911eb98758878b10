// The skills space: its state without widgets (selection, editor, templates, saving), then
// the screen itself driven through its widgets.
#include "TestMain.h"

#include "skills/SkillStore.h"
#include "ui/kit/Buttons.h"
#include "ui/kit/FormElements.h"
#include "ui/kit/LayoutElements.h"
#include "ui/kit/ListElements.h"
#include "ui/skills/SkillDetail.h"
#include "ui/skills/SkillEditor.h"
#include "ui/skills/SkillEditorSheet.h"
#include "ui/skills/SkillsView.h"
#include "ui/shell/SheetOverlay.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QPlainTextEdit>

#include <memory>

namespace {

// Checks skills both as plain state and through a real view: the first tests call SkillEditor and
// SkillsScreen directly, the later ones click the widgets of a SkillsView and read the outcome
// back from the store. One SkillStore per test links both sides, since screens and views get a
// pointer to it and follow its changes. Before each test, init empties the support directory and
// builds a new store, so counts and list positions start from nothing. Store contents are compared
// at once, while rows, the detail pane and questions are mostly waited for, because they may
// appear after the click returns.
Skill skill(const QString &name, const QString &role = {})
{
    return Skill{.name = name, .role = role};
}

} // namespace

class TestSkillsUi : public QObject
{
    Q_OBJECT

private:
    // Owned here and lent as a raw pointer. Screens and views are locals of the tests, so they are
    // destroyed before init replaces the store they point to.
    std::unique_ptr<SkillStore> m_store;

private Q_SLOTS:
    // QtTest calls this before each test function and each data row. The directory is emptied
    // before the store is built, so no file from the previous test is there when the new store
    // starts.
    void init()
    {
        TestSupport::clearSupportDirectory();
        m_store = std::make_unique<SkillStore>();
    }

    // --- state --------------------------------------------------------------------------

    void countLabel_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("label");
        // Zero has a sentence of its own, one is singular, and two stands for the plural.
        QTest::newRow("none") << 0 << "Aucune compétence";
        QTest::newRow("one") << 1 << "1 compétence";
        QTest::newRow("two") << 2 << "2 compétences";
    }

    void countLabel()
    {
        QFETCH(int, count);
        // QTEST compares with the "label" column of the current row, so that column needs no
        // QFETCH.
        QTEST(SkillsScreen::countLabel(count), "label");
    }

    // The typed columns are put in the editor before the example is applied; name and icon are
    // what must be there afterwards.
    void templates_data()
    {
        QTest::addColumn<QString>("typedName");
        QTest::addColumn<QString>("typedIcon");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("icon");
        QTest::newRow("empty editor") << "" << "" << "Correcteur de code" << "hammer";
        // The two fields are decided separately: the typed name stays while the empty icon becomes
        // "hammer".
        QTest::newRow("name typed") << "Mon relecteur" << "" << "Mon relecteur" << "hammer";
        QTest::newRow("both typed") << "Mon relecteur" << "leaf" << "Mon relecteur" << "leaf";
    }

    // An example fills the name and icon only when empty, and always the three instructions.
    void templates()
    {
        QFETCH(QString, typedName);
        QFETCH(QString, typedIcon);
        SkillEditor editor({});
        editor.name = typedName;
        editor.icon = typedIcon;
        // Filled in beforehand so that the replacement shows: unlike a typed name, this text must
        // be gone after apply().
        editor.role = "déjà écrit";
        // Taken by position, so its name is checked first: a reordered list fails there and not in
        // the less clear comparisons below.
        const SkillEditor::Template &example = SkillEditor::templates().at(1);
        QCOMPARE(example.name, QStringLiteral("Correcteur de code"));
        editor.apply(example);
        QTEST(editor.name, "name");
        QTEST(editor.icon, "icon");
        QCOMPARE(editor.role, QStringLiteral("Ingénieur logiciel senior spécialisé en revue de code"));
        QCOMPARE(editor.context, example.context);
        QCOMPARE(editor.obligation, example.obligation);
    }

    // An empty mode creates and a mode holding a skill edits; the titles and the result of build()
    // follow from that. No store takes part, as build() only returns a Skill.
    void editorBuildsTheSkill()
    {
        SkillEditor creating({});
        QCOMPARE(creating.title(), QStringLiteral("Créer une compétence"));
        QCOMPARE(creating.saveTitle(), QStringLiteral("Créer la compétence"));
        QCOMPARE(creating.tileSymbol(), QStringLiteral("wand.and.stars"));
        QCOMPARE(creating.menuSymbol(), QStringLiteral("square.grid.2x2"));
        // Spaces alone are not a name. Spaces around a name are accepted, and build() removes
        // them: "  Traducteur \n" becomes "Traducteur".
        creating.name = "   ";
        QVERIFY(!creating.canSave());
        creating.name = "  Traducteur \n";
        QVERIFY(creating.canSave());
        // The preview trims this text and leaves out the two empty instructions, giving one
        // labelled part. build() keeps the text as typed, with its space and line break.
        creating.context = " lignes\n";
        QCOMPARE(creating.preview(), QStringLiteral("Contexte : lignes"));
        const Skill built = creating.build();
        QCOMPARE(built.name, QStringLiteral("Traducteur"));
        QCOMPARE(built.icon, QString()); // stays empty; drawn as "sparkles"
        QCOMPARE(built.iconSymbol(), QStringLiteral("sparkles"));
        QCOMPARE(built.context, QStringLiteral(" lignes\n"));

        Skill stored = skill("Ancien", "rôle");
        // A fixed moment far in the past, so an edit that stamped the current time would fail the
        // comparison below.
        stored.createdAt = QDateTime::fromSecsSinceEpoch(1000000000);
        SkillEditor editing({stored});
        QCOMPARE(editing.title(), QStringLiteral("Modifier la compétence"));
        QCOMPARE(editing.saveTitle(), QStringLiteral("Enregistrer"));
        QCOMPARE(editing.role, QStringLiteral("rôle"));
        editing.name = "Nouveau";
        const Skill edited = editing.build();
        QCOMPARE(edited.id, stored.id);
        QCOMPARE(edited.createdAt, stored.createdAt);
        QCOMPARE(edited.name, QStringLiteral("Nouveau"));
    }

    // Each step starts from the state the previous one left, so their order matters. The store
    // puts new skills first: after adding A then B the list is B, A, which is why B is the one
    // opened and A is looked up at index 1.
    void selectionFollowsTheStore()
    {
        const Skill a = skill("A"), b = skill("B");
        m_store->add(a);
        m_store->add(b);
        SkillsScreen screen(m_store.get());
        screen.openFirstIfRequested("true");
        QVERIFY(!screen.selection());
        screen.openFirstIfRequested("1");
        QCOMPARE(screen.selection(), std::optional<QUuid>(b.id));

        // Editing keeps the position and shows the skill.
        screen.openEditor({a});
        // The copy keeps the id of A, so saving replaces A in place instead of adding a third
        // skill.
        Skill renamed = a;
        renamed.name = "A bis";
        screen.save(renamed);
        QVERIFY(!screen.editor());
        QCOMPARE(screen.selection(), std::optional<QUuid>(a.id));
        QCOMPARE(m_store->skills().at(1).name, QStringLiteral("A bis"));

        // Deleting the active, selected skill switches it off and empties the pane.
        screen.toggleActive(renamed);
        QVERIFY(screen.isActive(renamed));
        screen.remove(renamed);
        QVERIFY(!screen.selection());
        QVERIFY(!m_store->activeSkillID());

        // A skill deleted elsewhere (the chat's menu cannot, but the store may) clears it too.
        screen.select(b.id);
        // The removal goes straight to the store, not through the screen, so the selection can
        // only clear if the screen reacts to the store's change.
        m_store->remove(b);
        QVERIFY(!screen.selection());
    }

    // --- the screen ---------------------------------------------------------------------

    void emptyScreen()
    {
        // Only the store is given; the other members of the context keep their defaults.
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        view.show();
        QCOMPARE(view.subtitle(), QStringLiteral("Aucune compétence"));
        QVERIFY(view.emptyList());
        QVERIFY(view.emptyDetail());
        view.emptyList()->actionButton()->click();
        QVERIFY(view.screen()->editor() && view.screen()->editor()->creating());
        // Closed between the two clicks, so that the editor found after the second one was opened
        // by that click.
        view.screen()->closeEditor();
        view.emptyDetail()->actionButton()->click();
        QVERIFY(view.screen()->editor() && view.screen()->editor()->creating());
    }

    // One continuous scenario: each step works on the skills, the selection and the active skill
    // left by the step before.
    void createEditDuplicateDeleteActivate()
    {
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        view.resize(1100, 760);
        view.show();

        // Create, through the sheet.
        view.addButton()->click();
        SkillEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet);
        // It opens ready to type the name.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(sheet->nameField()->lineEdit()));
        QVERIFY(!sheet->saveButton()->isEnabled());
        // The spaces check the trimming through the sheet as well: the store must receive
        // "Relecteur".
        sheet->nameField()->lineEdit()->setText("  Relecteur  ");
        sheet->roleEdit()->setPlainText("Relecteur attentif");
        QCOMPARE(sheet->previewText(), QStringLiteral("Rôle : Relecteur attentif"));
        QVERIFY(sheet->saveButton()->isEnabled());
        sheet->saveButton()->click();
        QCOMPARE(m_store->skills().size(), 1);
        const Skill created = m_store->skills().first();
        QCOMPARE(created.name, QStringLiteral("Relecteur"));
        QCOMPARE(view.screen()->selection(), std::optional<QUuid>(created.id));
        QTRY_VERIFY(view.detail());
        QCOMPARE(view.subtitle(), QStringLiteral("1 compétence"));

        // Duplicate, from the row's menu: a new skill with the same texts, shown.
        QTRY_COMPARE(view.rows().size(), 1);
        // The signal is emitted directly in place of a right click, and the menu is then found
        // among the view's children.
        view.rows().first()->customContextMenuRequested(QPoint(4, 4));
        QMenu *menu = view.findChild<QMenu *>();
        QVERIFY(menu);
        // The duplicate action is taken by index just below, so the count guards against a menu
        // that has changed.
        QCOMPARE(menu->actions().size(), 3);
        menu->actions().at(1)->trigger();
        // trigger() runs the action without closing the popup, so the menu is closed by hand
        // before the next steps.
        menu->close();
        QCOMPARE(m_store->skills().size(), 2);
        // The copy goes to the front and pushes the original to index 1, where the editing step
        // looks for it.
        QVERIFY(m_store->skills().first().id != created.id);
        QCOMPARE(view.screen()->selection(), std::optional<QUuid>(m_store->skills().first().id));
        QCOMPARE(m_store->skills().first().name, QStringLiteral("Relecteur (copie)"));
        // The names differ and the prompts must not, so the name is not part of the prompt.
        QCOMPARE(m_store->skills().first().systemPrompt(), created.systemPrompt());
        QTRY_COMPARE(view.rows().size(), 2);

        // Edit from the detail pane: position and creation date are kept.
        view.screen()->select(created.id);
        QTRY_VERIFY(view.detail());
        view.detail()->button(SkillDetail::Action::Edit)->click();
        // Asked for again, because the earlier pointer belongs to the sheet that was closed by
        // saving.
        sheet = view.editorSheet();
        QCOMPARE(sheet->nameField()->lineEdit()->text(), created.name);
        sheet->contextEdit()->setPlainText("Des articles techniques.");
        sheet->saveButton()->click();
        QCOMPARE(m_store->skills().at(1).id, created.id);
        QCOMPARE(m_store->skills().at(1).createdAt, created.createdAt);
        QCOMPARE(m_store->skills().at(1).context, QStringLiteral("Des articles techniques."));

        // Activate, then switch off.
        QTRY_VERIFY(view.detail());
        view.detail()->button(SkillDetail::Action::ToggleActive)->click();
        QCOMPARE(m_store->activeSkillID(), std::optional<QUuid>(created.id));
        // The skill is left active here, so that the deletion below also has to clear the active
        // id.
        QTRY_COMPARE(view.detail()->button(SkillDetail::Action::ToggleActive)->text(),
                     QStringLiteral("Désactiver dans le chat"));

        // Delete: no confirmation, the pane empties and the skill is no longer active.
        view.detail()->button(SkillDetail::Action::Delete)->click();
        QCOMPARE(m_store->skills().size(), 1);
        QVERIFY(!m_store->activeSkillID());
        // The pane empties although the copy is still in the list: deleting does not select a
        // neighbour.
        QTRY_VERIFY(view.emptyDetail());
        QTRY_COMPARE(view.rows().size(), 1);
    }

    void examplesAndCancel()
    {
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        view.show();
        view.addButton()->click();
        SkillEditorSheet *sheet = view.editorSheet();
        // With the three instructions empty, the preview shows a hint in place of a prompt.
        QCOMPARE(sheet->previewText(), QStringLiteral("Le prompt se construit automatiquement à partir des trois champs."));
        sheet->nameField()->lineEdit()->setText("À moi");
        const QList<QAction *> actions = sheet->examplesButton()->findChild<QMenu *>()->actions();
        QCOMPARE(actions.size(), 4);
        // The typed name "À moi" survives, while the empty icon and role are filled from the
        // example.
        actions.at(0)->trigger();
        QCOMPARE(sheet->nameField()->lineEdit()->text(), QStringLiteral("À moi"));
        QCOMPARE(sheet->iconField()->lineEdit()->text(), QStringLiteral("globe"));
        QCOMPARE(sheet->roleEdit()->toPlainText(), QStringLiteral("Traducteur professionnel FR⇄EN"));
        // A picture of the filled sheet is written only when the variable names a directory; no
        // check depends on it.
        if (const QString directory = qEnvironmentVariable("NIMBREL_TEST_GRAB_DIR"); !directory.isEmpty())
            sheet->grab().save(directory + QStringLiteral("/skill-editor.png"));
        // The cancel button closes at once even with changes, unlike Escape, which asks first.
        sheet->cancelButton()->click();
        QVERIFY(!view.screen()->editor());
        QVERIFY(m_store->skills().isEmpty());
    }

    // The sheet stays on screen while it fades out: a second click must not save again
    // (in edit mode the closed editor would add the skill a second time).
    void doubleClickSavesOnce_data()
    {
        QTest::addColumn<bool>("editing");
        QTest::newRow("Créer la compétence") << false;
        QTest::newRow("Enregistrer") << true;
    }

    // Both rows must end with one skill and one change: creating goes from none to one, editing
    // stays at one.
    void doubleClickSavesOnce()
    {
        QFETCH(bool, editing);
        const Skill stored = skill("Traducteur");
        if (editing)
            m_store->add(stored);
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        view.show();
        view.screen()->openEditor(editing ? SkillEditorMode{stored} : SkillEditorMode{});
        SkillEditorSheet *sheet = view.editorSheet();
        QVERIFY(sheet);
        sheet->nameField()->lineEdit()->setText("Traducteur technique");
        // Created after the stored skill is added, so it counts only what the save button causes.
        QSignalSpy changes(m_store.get(), &SkillStore::skillsChanged);
        // The double click already presses the button twice and the click after it a third time,
        // yet one change is expected.
        QTest::mouseDClick(sheet->saveButton(), Qt::LeftButton);
        QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(m_store->skills().size(), 1);
        QCOMPARE(m_store->skills().first().name, QStringLiteral("Traducteur technique"));
    }

    // Escape beside a changed editor asks before losing the changes; unchanged, it closes.
    void escapeWithChangesAsks()
    {
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        view.resize(1060, 700);
        view.show();
        view.addButton()->click();
        // Found once and used for both openings, since it outlasts each sheet. Escape is sent to
        // it and not to a field, as when the focus is outside the editor.
        auto *overlay = view.findChild<SheetOverlay *>();
        QVERIFY(overlay);
        QTest::keyClick(overlay, Qt::Key_Escape);
        QVERIFY(!view.screen()->editor());

        view.addButton()->click();
        SkillEditorSheet *sheet = view.editorSheet();
        sheet->roleEdit()->setPlainText("Relecteur exigeant");
        QTest::keyClick(overlay, Qt::Key_Escape);
        QTRY_VERIFY(sheet->discardQuestion());
        QCOMPARE(sheet->discardQuestion()->text(), QStringLiteral("Abandonner les modifications ?"));
        // Finds the button by its visible text. A text that matches nothing clicks nothing, and
        // the check that follows then fails.
        const auto press = [](QMessageBox *question, const QString &text) {
            for (QAbstractButton *button : question->buttons()) {
                if (button->text() == text)
                    button->click();
            }
        };
        press(sheet->discardQuestion(), QStringLiteral("Continuer la modification"));
        // The question must be gone before Escape is sent again, or the later wait could find this
        // one instead of a new one.
        QTRY_VERIFY(!sheet->discardQuestion());
        QVERIFY(view.screen()->editor());
        QCOMPARE(sheet->roleEdit()->toPlainText(), QStringLiteral("Relecteur exigeant"));
        QTest::keyClick(overlay, Qt::Key_Escape);
        QTRY_VERIFY(sheet->discardQuestion());
        press(sheet->discardQuestion(), QStringLiteral("Abandonner"));
        QVERIFY(!view.screen()->editor());
        QVERIFY(m_store->skills().isEmpty());
    }

    void emptyInstructionsShowPlaceholders()
    {
        m_store->add(skill("Vide"));
        AppContext context{.skills = m_store.get()};
        SkillsView view(context);
        // The view already exists at this point and the variable is removed right after show(), so
        // it has to be read during show(). Removing it keeps later tests from opening a skill by
        // themselves.
        qputenv("NIMBREL_OPEN_FIRST_SKILL", "1");
        view.show();
        qunsetenv("NIMBREL_OPEN_FIRST_SKILL");
        QTRY_VERIFY(view.detail());
        QStringList texts;
        for (const QLabel *label : view.detail()->findChildren<QLabel *>())
            texts << label->text();
        for (const char *expected : {"Aucun rôle défini.", "Aucun contexte défini.", "Aucune obligation définie.",
                                     "0 caractères"})
            QVERIFY2(texts.contains(QString::fromUtf8(expected)), expected);
        // filter() matches parts of texts, so this also makes sure the sentence appears in one
        // label only.
        QVERIFY(texts.filter("Aucune consigne définie.").size() == 1);
        // The row uses a shorter wording than the pane, in the last of its elided labels.
        QCOMPARE(view.rows().first()->findChildren<ElidedLabel *>().last()->text(), QStringLiteral("Aucune consigne"));
    }
};

NIMBREL_TEST_GUI_MAIN(TestSkillsUi)
#include "tst_skills_ui.moc"
