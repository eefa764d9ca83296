// Which location records the route check accepts, and the ticket reading under it.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "centre/metadata.h"
#include "common/deployment.h"
#include "common/text.h"

namespace campus {
namespace {

const std::string id = "0123456789abcdef0123456789abcdef";
// Well formed like id, so a URL carrying it fails for naming another job and not for its shape.
const std::string otherID = "fedcba9876543210fedcba9876543210";

deployment machines() {
  deployment d;
  d.centreAddress = "127.0.0.1";
  d.nodePort = 28446;
  // hpc-03 has the centre's own address on purpose: a direct route to it must still be accepted.
  d.nodeAddresses = {{"n1", "127.0.0.2"}, {"n2", "127.0.0.3"}, {"hpc-03", "127.0.0.1"}};
  return d;
}

// A direct-route record that passes every test; each case changes one thing.
metadata direct() {
  metadata m;
  m.Node = "n1";
  // Host and port must match the entry of Node in machines(), and the path must carry the id that
  // the test passes to valid.
  m.Direct = "https://127.0.0.2:28446/result/" + id + "?ticket=t0k3n";
  // The accepted shape is a strong tag: double quotes around two non-empty lower-case halves
  // joined by one hyphen.
  m.Etag = "\"5f3a-1b2c\"";
  m.Version = std::string(64, 'a');
  m.Source = "node";
  m.Size = 1024;
  return m;
}

// Starts from direct() so that Version, Etag and Size already pass; the centre route then needs
// Node to be "center" and Direct to be empty.
metadata centre() {
  metadata m = direct();
  m.Source = "center";
  m.Node = "center";
  m.Direct = "";
  return m;
}

// Returns a maker that holds its own copy of the url; the record itself is built when the test
// calls it.
std::function<metadata()> withDirect(std::string url) {
  return [url] {
    metadata m = direct();
    m.Direct = url;
    return m;
  };
}

// Each call of the maker starts from a fresh base record, so edits never add up between cases. The
// base is a plain function pointer, which lets direct and centre be passed by name.
std::function<metadata()> change(metadata (*base)(), std::function<void(metadata&)> edit) {
  return [base, edit] {
    metadata m = base();
    edit(m);
    return m;
  };
}

const std::string host = "https://127.0.0.2:28446";
// Built from id, so it must stay below it: variables at namespace scope in one file are
// initialized in the order of their definitions.
const std::string path = "/result/" + id;

struct validCase {
  std::string name;
  // A maker and not a finished record, so direct and centre themselves serve as the unchanged
  // cases.
  std::function<metadata()> make;
  bool accepted;
};

class routeValid : public ::testing::TestWithParam<validCase> {};

// The id and the machine table are the same for every case, so the verdict depends on the record
// alone. The message prints the fields most cases change, but not Version.
TEST_P(routeValid, decides) {
  metadata m = GetParam().make();
  EXPECT_EQ(m.valid(*jobId::of(id), machines()), GetParam().accepted)
      << "Direct=" << m.Direct << " Node=" << m.Node << " Source=" << m.Source << " Etag=" << m.Etag
      << " Size=" << m.Size;
}

// Source chooses the route: exactly "center" means the centre route, while "" and "Center" are
// judged as direct and need a good URL. Host, port and path are compared as written, so %32 for 2,
// %30 for 0, a port of 028446 or a dot segment is refused even where it would lead to the same
// place. The scheme may be in capitals, and a bare # counts as no fragment.
INSTANTIATE_TEST_SUITE_P(
    cases, routeValid,
    ::testing::Values(
        validCase{"direct_accepted", direct, true},
        validCase{"direct_with_empty_source", change(direct, [](metadata& m) { m.Source = ""; }),
                  true},
        validCase{"machine_sharing_the_centre_address",
                  change(direct,
                         [](metadata& m) {
                           // Node and Direct change together, because the URL's host has to be the
                           // address listed for the named machine.
                           m.Node = "hpc-03";
                           m.Direct = "https://127.0.0.1:28446" + path + "?ticket=x";
                         }),
                  true},
        // Centre route.
        validCase{"centre_accepted", centre, true},
        validCase{"centre_with_direct",
                  change(centre, [](metadata& m) { m.Direct = direct().Direct; }), false},
        validCase{"centre_with_table_node", change(centre, [](metadata& m) { m.Node = "n1"; }),
                  false},
        validCase{"centre_node_in_capitals", change(centre, [](metadata& m) { m.Node = "Center"; }),
                  false},
        validCase{"centre_source_in_capitals_is_direct_route",
                  change(centre, [](metadata& m) { m.Source = "Center"; }), false},
        validCase{"capital_source_with_good_direct",
                  change(direct, [](metadata& m) { m.Source = "Center"; }), true},
        // Version, size and entity tag come first, for both routes.
        validCase{"version_63", change(direct, [](metadata& m) { m.Version.pop_back(); }), false},
        validCase{"version_65", change(direct, [](metadata& m) { m.Version += "a"; }), false},
        validCase{"version_uppercase",
                  change(direct, [](metadata& m) { m.Version = std::string(64, 'A'); }), false},
        validCase{"version_empty_on_centre_route",
                  change(centre, [](metadata& m) { m.Version = ""; }), false},
        validCase{"size_zero", change(direct, [](metadata& m) { m.Size = 0; }), false},
        validCase{"size_negative", change(centre, [](metadata& m) { m.Size = -5; }), false},
        validCase{"etag_without_quotes", change(direct, [](metadata& m) { m.Etag = "5f3a-1b2c"; }),
                  false},
        validCase{"etag_weak", change(direct, [](metadata& m) { m.Etag = "W/\"5f3a-1b2c\""; }),
                  false},
        validCase{"etag_uppercase", change(direct, [](metadata& m) { m.Etag = "\"5F3A-1B2C\""; }),
                  false},
        validCase{"etag_two_hyphens",
                  change(direct, [](metadata& m) { m.Etag = "\"5f-3a-1b2c\""; }), false},
        validCase{"etag_without_hyphen", change(direct, [](metadata& m) { m.Etag = "\"5f3a\""; }),
                  false},
        validCase{"etag_empty_half", change(centre, [](metadata& m) { m.Etag = "\"-1b2c\""; }),
                  false},
        validCase{"etag_trailing_text",
                  change(direct, [](metadata& m) { m.Etag = "\"5f3a-1b2c\"x"; }), false},
        // Scheme, user information, fragment.
        validCase{"scheme_http", withDirect("http://127.0.0.2:28446" + path + "?ticket=t"), false},
        validCase{"scheme_in_capitals", withDirect("HTTPS://127.0.0.2:28446" + path + "?ticket=t"),
                  true},
        validCase{"not_a_uri_relative", withDirect("//127.0.0.2:28446" + path + "?ticket=t"),
                  false},
        validCase{"not_a_uri_space", withDirect(host + path + "?ticket=a b"), false},
        validCase{"empty_direct", withDirect(""), false},
        validCase{"user_name", withDirect("https://u@127.0.0.2:28446" + path + "?ticket=t"), false},
        validCase{"empty_user_name", withDirect("https://@127.0.0.2:28446" + path + "?ticket=t"),
                  false},
        validCase{"user_and_password",
                  withDirect("https://u:p@127.0.0.2:28446" + path + "?ticket=t"), false},
        validCase{"fragment", withDirect(host + path + "?ticket=t#part"), false},
        validCase{"bare_hash", withDirect(host + path + "?ticket=t#"), true},
        // Machine table, host and port as written.
        validCase{"node_not_in_table", change(direct, [](metadata& m) { m.Node = "n9"; }), false},
        validCase{"node_in_other_case", change(direct, [](metadata& m) { m.Node = "N1"; }), false},
        validCase{"address_of_other_machine",
                  withDirect("https://127.0.0.3:28446" + path + "?ticket=t"), false},
        validCase{"no_port", withDirect("https://127.0.0.2" + path + "?ticket=t"), false},
        validCase{"empty_port", withDirect("https://127.0.0.2:" + path + "?ticket=t"), false},
        validCase{"port_443", withDirect("https://127.0.0.2:443" + path + "?ticket=t"), false},
        validCase{"port_with_leading_zero",
                  withDirect("https://127.0.0.2:028446" + path + "?ticket=t"), false},
        // 28446 + 65536: the parser's port number wraps to the right value.
        validCase{"port_that_wraps_to_ours",
                  withDirect("https://127.0.0.2:93982" + path + "?ticket=t"), false},
        validCase{"host_with_escaped_digit",
                  withDirect("https://127.0.0.%32:28446" + path + "?ticket=t"), false},
        validCase{"host_with_leading_zeros",
                  withDirect("https://127.000.000.002:28446" + path + "?ticket=t"), false},
        // Path in escaped form.
        validCase{"trailing_slash", withDirect(host + path + "/?ticket=t"), false},
        validCase{"other_job", withDirect(host + "/result/" + otherID + "?ticket=t"), false},
        validCase{"escaped_letter",
                  withDirect(host + "/result/%30123456789abcdef0123456789abcdef?ticket=t"), false},
        validCase{"escaped_slash", withDirect(host + "/result%2F" + id + "?ticket=t"), false},
        validCase{"dot_segment", withDirect(host + "/x/../result/" + id + "?ticket=t"), false},
        // Ticket.
        validCase{"no_query", withDirect(host + path), false},
        validCase{"ticket_empty", withDirect(host + path + "?ticket="), false},
        validCase{"ticket_without_value", withDirect(host + path + "?ticket"), false},
        validCase{"first_ticket_empty", withDirect(host + path + "?ticket=&ticket=t"), false},
        validCase{"first_ticket_set", withDirect(host + path + "?ticket=t&ticket="), true},
        validCase{"ticket_after_other_field", withDirect(host + path + "?a=1&&ticket=t"), true},
        validCase{"ticket_name_escaped", withDirect(host + path + "?tick%65t=t"), true},
        validCase{"ticket_name_in_capitals", withDirect(host + path + "?Ticket=t"), false},
        validCase{"ticket_behind_semicolon", withDirect(host + path + "?a=1;ticket=t"), false},
        validCase{"ticket_of_one_plus", withDirect(host + path + "?ticket=+"), true},
        // A malformed escape makes the whole text no URI, even where a later ticket is good.
        validCase{"malformed_escape_in_first_ticket",
                  withDirect(host + path + "?ticket=%zz&ticket=y"), false}),
    [](const ::testing::TestParamInfo<validCase>& info) { return info.param.name; });

struct ticketCase {
  std::string name;
  std::string query;
  // Empty means that no well-formed pair has the name. That differs from an empty string, which
  // "ticket=" and a bare "ticket" both give.
  std::optional<std::string> first;
};

// Tests the form reading by itself. It is more lenient than the route check, which refuses a whole
// URL for a malformed escape that is merely skipped here.
class ticketValue : public ::testing::TestWithParam<ticketCase> {};

// In "a+b%2Bc%3d" the plus becomes a space, %2B a plus and %3d an equals sign, giving "a b+c=". A
// pair is split at its first equals sign, so "ticket=a=b" yields "a=b". A malformed escape in the
// name or the value drops that pair and the search goes on, but an empty value ends it:
// "ticket=&ticket=y" gives "", which is why the route check refuses a URL whose first ticket is
// empty.
TEST_P(ticketValue, readsFirstWellFormedPair) {
  // The name must match whole: "tickets=2" does not count as a ticket.
  EXPECT_EQ(text::firstFormValue(GetParam().query, "ticket"), GetParam().first);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(cases, ticketValue, ::testing::Values(
    ticketCase{"empty_query",              "",                    std::nullopt},
    ticketCase{"plain",                    "ticket=abc",          "abc"},
    ticketCase{"plus_and_escapes",         "ticket=a+b%2Bc%3d",   "a b+c="},
    ticketCase{"malformed_pair_skipped",   "ticket=%zz&ticket=y", "y"},
    ticketCase{"truncated_escape_skipped", "ticket=%4&ticket=y",  "y"},
    ticketCase{"malformed_name_skipped",   "tick%e=1&ticket=z",   "z"},
    ticketCase{"first_of_two",             "ticket=&ticket=y",    ""},
    ticketCase{"no_equals",                "ticket",              ""},
    ticketCase{"value_keeps_equals",       "ticket=a=b",          "a=b"},
    ticketCase{"empty_pairs",              "&&ticket=q&",         "q"},
    ticketCase{"other_names_only",         "a=1&tickets=2",       std::nullopt}),
    [](const ::testing::TestParamInfo<ticketCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace campus
