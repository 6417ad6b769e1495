#include "preferences/preferencesdialog.h"

#include "preferences/apikey.h"
#include "preferences/settingskeys.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>

PreferencesDialog::PreferencesDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Preferences"));
    auto *form = new QFormLayout(this);

    apiKeyEdit = new QLineEdit(this);
    apiKeyEdit->setObjectName(QStringLiteral("apiKeyEdit"));
    apiKeyEdit->setEchoMode(QLineEdit::Password);
    personaModelEdit = new QLineEdit(this);
    personaModelEdit->setObjectName(QStringLiteral("personaModelEdit"));
    adjudicatorModelEdit = new QLineEdit(this);
    adjudicatorModelEdit->setObjectName(QStringLiteral("adjudicatorModelEdit"));

    const QSettings settings;
    apiKeyEdit->setText(loadApiKey());
    personaModelEdit->setText(
        settings.value(SettingsKeys::personaModel, SettingsKeys::defaultPersonaModel).toString());
    adjudicatorModelEdit->setText(
        settings.value(SettingsKeys::adjudicatorModel, SettingsKeys::defaultAdjudicatorModel).toString());

    form->addRow(tr("OpenAI API Key"), apiKeyEdit);
    if (!credentialStoreAnswered()) {
        // Said once, under the field it concerns; no message box.
        auto *note = new QLabel(tr("No credential store is available: the key is kept only until "
                                   "Tolvane closes."),
                                this);
        note->setObjectName(QStringLiteral("apiKeyNote"));
        note->setWordWrap(true);
        form->setWidget(form->rowCount(), QFormLayout::FieldRole, note);
    }
    form->addRow(tr("Persona Model"), personaModelEdit);
    form->addRow(tr("Adjudicator Model"), adjudicatorModelEdit);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PreferencesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PreferencesDialog::reject);
    form->addRow(buttons);
}

PreferencesDialog::~PreferencesDialog() = default;

void PreferencesDialog::accept()
{
    // Texts are kept exactly as typed; only an empty model name means the default.
    storeApiKey(apiKeyEdit->text());

    QString personaModel = personaModelEdit->text();
    if (personaModel.isEmpty())
        personaModel = SettingsKeys::defaultPersonaModel;
    QString adjudicatorModel = adjudicatorModelEdit->text();
    if (adjudicatorModel.isEmpty())
        adjudicatorModel = SettingsKeys::defaultAdjudicatorModel;

    QSettings settings;
    settings.setValue(SettingsKeys::personaModel, personaModel);
    settings.setValue(SettingsKeys::adjudicatorModel, adjudicatorModel);

    QDialog::accept();
}
