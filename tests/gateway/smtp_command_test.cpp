// The command parser that every decision of the relay session rests on.
#include "gateway/smtp_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvik {
namespace {

using Form = MailPath::Form;

// Each row gives a line and the form, upper-cased verb and argument it must yield. The verb is the
// whole first word, so "DATAX" is not DATA. The argument is what follows one space, with a
// trailing space dropped, and it may hold a non-ASCII byte. Leading white space, a control byte
// anywhere, a colon or digit in the first word, a non-ASCII byte in the verb, or a line longer
// than kMaxCommandLine all give NotACommand.
TEST(ParseCommand, OnlyAVerbAtTheFirstByteAndNoControlByteMakeACommand) {
  struct Case {
    std::string line;
    LineForm form;
    const char* verb;
    const char* argument;
  };
  const std::vector<Case> cases = {
      {"MAIL FROM:<a@b.example>", LineForm::Command, "MAIL", "FROM:<a@b.example>"},
      {"quit", LineForm::Command, "QUIT", ""},
      {"DATA ", LineForm::Command, "DATA", ""},
      {"DATAX", LineForm::Command, "DATAX", ""},  // the whole word is the verb
      {"HELO h\xe4st.example", LineForm::Command, "HELO", "h\xe4st.example"},
      {"", LineForm::Empty, "", ""},
      // White space or control bytes before or inside the verb, or anywhere.
      {" MAIL FROM:<a@b.example>", LineForm::NotACommand, "", ""},
      {"\tRCPT TO:<v@x.example>", LineForm::NotACommand, "", ""},
      {"\x0bRCPT TO:<v@x.example>", LineForm::NotACommand, "", ""},
      {"\x0c" "EHLO x", LineForm::NotACommand, "", ""},
      {std::string("MA\0IL FROM:<a@b>", 16), LineForm::NotACommand, "", ""},
      {"RCPT TO:<a@b.example>\rRCPT TO:<v@x.example>", LineForm::NotACommand, "", ""},
      {"NOOP \x01", LineForm::NotACommand, "", ""},
      {"NOOP\x7f", LineForm::NotACommand, "", ""},
      {"MAIL:FROM:<a@b>", LineForm::NotACommand, "", ""},
      {"1HELO x", LineForm::NotACommand, "", ""},
      {"HELO\xe4", LineForm::NotACommand, "", ""},
      {"NOOP " + std::string(kMaxCommandLine, 'x'), LineForm::NotACommand, "", ""},
  };
  // All three fields are checked for every row, so a rejected line must also leave verb and
  // argument empty.
  for (const Case& c : cases) {
    const SmtpCommand command = ParseCommand(c.line);
    EXPECT_EQ(command.form, c.form) << c.line;
    EXPECT_EQ(command.verb, c.verb) << c.line;
    EXPECT_EQ(command.argument, c.argument) << c.line;
  }
  // MAIL and RCPT carry their path, each read with its own keyword.
  EXPECT_EQ(ParseCommand("mail FROM:<a@b.example> SIZE=1").path.text, "a@b.example");
  // A RCPT path without a domain is read as the Postmaster form.
  EXPECT_EQ(ParseCommand("RCPT TO:<Postmaster>").path.form, Form::Postmaster);
  // The keyword must match the verb, FROM for MAIL and TO for RCPT, and any other verb leaves the
  // path Invalid.
  for (const char* line : {"MAIL TO:<a@b.example>", "RCPT FROM:<a@b.example>", "VRFY FROM:<a@b.example>"})
    EXPECT_EQ(ParseCommand(line).path.form, Form::Invalid) << line;
}

// The keyword is matched without regard to case and may be followed by one space before the path.
// What follows the closing bracket and one space is kept verbatim as parameters, a trailing space
// included. The null path is taken only with FROM, and Postmaster only with TO. route holds a
// source route, and domain keeps the brackets of an address literal.
TEST(ParseMailPath, ReadsPathsByTheGrammarAndNothingElse) {
  struct Case {
    const char* argument;
    const char* keyword;
    Form form;
    const char* text;
    const char* route;
    const char* domain;
    bool plain;
    const char* parameters;
  };
  const std::vector<Case> cases = {
      {"FROM:<a.b+c@mail.example>", "FROM", Form::Mailbox, "a.b+c@mail.example", "", "mail.example", true, ""},
      {"from: <a@b.example> SIZE=10 BODY=8BITMIME", "FROM", Form::Mailbox, "a@b.example", "", "b.example", true,
       "SIZE=10 BODY=8BITMIME"},
      {"FROM:<>", "FROM", Form::Null, "", "", "", false, ""},
      {"FROM:<> SIZE=10 ", "FROM", Form::Null, "", "", "", false, "SIZE=10 "},
      {"TO:<Postmaster>", "TO", Form::Postmaster, "Postmaster", "", "", true, ""},
      {"TO:<v@x.example> ORCPT=rfc822;v@x.example NOTIFY=NEVER", "TO", Form::Mailbox, "v@x.example", "",
       "x.example", true, "ORCPT=rfc822;v@x.example NOTIFY=NEVER"},
      {"TO:<v@[192.0.2.1]>", "TO", Form::Mailbox, "v@[192.0.2.1]", "", "[192.0.2.1]", true, ""},
      {"TO:<v@[IPv6:2001:db8::1]>", "TO", Form::Mailbox, "v@[IPv6:2001:db8::1]", "", "[IPv6:2001:db8::1]", true, ""},
      {"TO:<v@[x-tag:a.b]>", "TO", Form::Mailbox, "v@[x-tag:a.b]", "", "[x-tag:a.b]", true, ""},
      {"TO:<m\xc3\xbcller@b\xc3\xa4r.example>", "TO", Form::Mailbox, "m\xc3\xbcller@b\xc3\xa4r.example", "",
       "b\xc3\xa4r.example", true, ""},
      // Forms that are paths but that some servers route elsewhere.
      {"TO:<@r1.example,@r2.example:v@x.example>", "TO", Form::Mailbox, "@r1.example,@r2.example:v@x.example",
       "@r1.example,@r2.example", "x.example", false, ""},
      {"TO:<\"v@y.example\"@x.example>", "TO", Form::Mailbox, "\"v@y.example\"@x.example", "", "x.example", false, ""},
      {"TO:<\"a\\\"b\"@x.example>", "TO", Form::Mailbox, "\"a\\\"b\"@x.example", "", "x.example", false, ""},
      {"TO:<v%y.example@x.example>", "TO", Form::Mailbox, "v%y.example@x.example", "", "x.example", false, ""},
      {"TO:<y.example!v@x.example>", "TO", Form::Mailbox, "y.example!v@x.example", "", "x.example", false, ""},
  };
  for (const Case& c : cases) {
    const MailPath path = ParseMailPath(c.argument, c.keyword);
    EXPECT_EQ(path.form, c.form) << c.argument;
    EXPECT_EQ(path.text, c.text) << c.argument;
    EXPECT_EQ(path.route, c.route) << c.argument;
    EXPECT_EQ(path.domain, c.domain) << c.argument;
    // PlainMailbox is false for the null path, a source route, a quoted local part, or a local
    // part holding % or !. It is true for Postmaster and ordinary mailboxes, non-ASCII ones
    // included.
    EXPECT_EQ(path.PlainMailbox(), c.plain) << c.argument;
    EXPECT_EQ(path.parameters, c.parameters) << c.argument;
  }
  // Rejected: a path lacking either bracket; trailing text that is not keyword=value parameters; a
  // second path or second @; a domain ending in a dot, starting with a hyphen or holding an
  // underscore; a local part with a leading or doubled dot or an unquoted space; a space before
  // the colon; an empty route; no domain; an unclosed quote; an empty literal. An IPv4 literal
  // needs four numbers of up to three digits, each at most 255, and an IPv6 one needs a valid IPv6
  // address.
  for (const char* invalid :
       {"TO:v@x.example", "TO:<v@x.example", "TO:<v@x.example>junk", "TO:<v@x.example>,<w@y.example>",
        "TO:<v@x.example> <w@y.example>", "TO:<w@y.example@x.example>", "TO:<v@x.example.>", "TO:<v@-x.example>",
        "TO:<.v@x.example>", "TO:<v..w@x.example>", "TO:<v@x_y.example>", "TO:<v w@x.example>", "TO:<v@x.example> =1",
        "TO:<v@x.example> A==", "TO:<>", "TO:<Postmaster@>", "TO :<v@x.example>",
        "TO:<@x.example:>", "TO:<v>", "TO:<\"v@x.example>", "TO:<v@[]>", "FROM:<Postmaster>", "FROM:",
        // Address literals other than IPv4, IPv6 and tagged ones.
        "TO:<&@[!1]> 3=OE", "TO:<v@[192.0.2]>", "TO:<v@[256.0.2.1]>", "TO:<v@[1.2.3.0004]>", "TO:<v@[IPv6:1::x]>",
        "TO:<v@[IPv6:192.0.2.1]>", "TO:<v@[IPv6:]>", "TO:<v@[-x:a]>", "TO:<v@[x:]>", "TO:<v@[x:a b]>"}) {
    // Each argument is tried with the keyword it starts with, so "FROM:<Postmaster>" fails because
    // Postmaster is taken only with TO.
    EXPECT_EQ(ParseMailPath(invalid, std::string_view(invalid).starts_with("TO") ? "TO" : "FROM").form,
              Form::Invalid)
        << invalid;
  }
}

}  // namespace
}  // namespace brenvik
