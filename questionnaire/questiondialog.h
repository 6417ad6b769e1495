#pragma once

#include <QDialog>
#include <QSqlDatabase>
#include <QString>

enum class AnswerType;
class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// Edits one question: prompt, answer type, option labels and the reasoning
// flag. The adjudication, web search and condition controls are shown but
// never loaded or stored. The database is read for the condition choosers only.
class QuestionDialog : public QDialog
{
    Q_OBJECT

public:
    QuestionDialog(const QSqlDatabase &db, const QString &prompt, const QString &type, const QString &labels,
                   bool reasoning, QWidget *parent = nullptr);

    // The values to store, as the dialog holds them now.
    QString prompt() const;
    QString answerType() const;
    QString labels() const;
    bool reasoning() const;

private:
    AnswerType currentType() const;
    QWidget *createLabelsEditor();
    void fillLabels(const QString &labels);
    void applyTypeRules();
    void validate();
    void addLabel();
    void removeLabel();
    void moveLabel(int step);
    void applyAskRule();
    void fillConditionQuestions();
    void fillConditionAnswers();

    QSqlDatabase db;
    QPlainTextEdit *promptEdit = nullptr;
    QComboBox *typeCombo = nullptr;
    QWidget *labelsEditor = nullptr;
    QListWidget *labelsList = nullptr;
    QLabel *farLeftLabel = nullptr;
    QLabel *farRightLabel = nullptr;
    QCheckBox *reasoningCheck = nullptr;
    QComboBox *askCombo = nullptr;
    QComboBox *conditionQuestionCombo = nullptr;
    QComboBox *conditionOperatorCombo = nullptr;
    QComboBox *conditionAnswerCombo = nullptr;
    QPushButton *okButton = nullptr;
};
