#pragma once

#include <QDialog>

class QLineEdit;

// The modal "Preferences" dialog: the API key and the two model names.
class PreferencesDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PreferencesDialog(QWidget *parent = nullptr);
    ~PreferencesDialog() override;

public slots:
    // Writes the three values, then closes with the accepted result.
    void accept() override;

private:
    QLineEdit *apiKeyEdit = nullptr;
    QLineEdit *personaModelEdit = nullptr;
    QLineEdit *adjudicatorModelEdit = nullptr;
};
