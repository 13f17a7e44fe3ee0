/*
 * Checks which writes to the model's state are announced to its observers, and which also reach
 * the preference store. A test builds the model through the fixture, calls setters and compares
 * the recorded list of properties, so both the number and the order of notifications count. The
 * clock and the store are prepared before makeModel, because the model takes its first server date
 * and its routing settings from them at creation. The later tests follow the connection
 * controller: when it counts as in use, and which controller's changes are passed on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/ModelFixture.hpp"

namespace orvinta {
namespace {

using Property = AppModel::Property;
using platform::PropertyValue;
using testing::ModelFixture;

class AppModelStateTest : public ModelFixture {};

TEST_F(AppModelStateTest, StartsWithTheInitialValues) {
    // The clock has to be set before the model is built: the server date starts as the wall time
    // at creation, so 1.9e9 comes back unchanged below.
    clock_->setWall(1.9e9);
    AppModel& model = makeModel();
    EXPECT_EQ(model.protocolPreference(), VPNProtocol::auto_);
    EXPECT_EQ(model.displayedRegionCode(), "");
    EXPECT_FALSE(model.user());
    EXPECT_TRUE(model.orders().empty());
    EXPECT_FALSE(model.entitlement());
    EXPECT_FALSE(model.busy() || model.restored() || model.restoring() || model.hasCompleteOrderSummary());
    EXPECT_EQ(model.routingMode(), RoutingMode::global);
    EXPECT_EQ(model.directRoutingCountry(), "");
    EXPECT_EQ(model.personalNavigationDismissID(), 0);
    EXPECT_EQ(model.officialGeneration(), 0);
    EXPECT_EQ(model.serverAnchor(), 0);
    EXPECT_EQ(model.serverDate(), Date::fromEpochSeconds(1.9e9));
    EXPECT_FALSE(model.orderHistory().hasLoaded());
    // Building the model must not look like a change to its observers.
    EXPECT_TRUE(observer_.properties.empty());
}

// Each case writes the current value (no notification), then a different
// one (one notification), then that one again (none).
TEST_F(AppModelStateTest, PropertiesWithEqualityNotifyOnlyOnChange) {
    // Made once and captured by value, so both calls of that row's second writer pass the same
    // token. A fresh random one in each call would be a real change and would notify twice.
    const UUID token = UUID::random();
    const struct {
        const char* label;
        Property property;
        std::function<void(AppModel&)> same;
        std::function<void(AppModel&)> other;
    } cases[] = {
        {"protocolPreference", Property::protocolPreference,
         [](AppModel& m) { m.setProtocolPreference(VPNProtocol::auto_); },
         [](AppModel& m) { m.setProtocolPreference(VPNProtocol::ikev2); }},
        {"displayedRegionCode", Property::displayedRegionCode, [](AppModel& m) { m.setDisplayedRegionCode(""); },
         [](AppModel& m) { m.setDisplayedRegionCode("jp"); }},
        {"hasCompleteOrderSummary", Property::hasCompleteOrderSummary,
         [](AppModel& m) { m.setHasCompleteOrderSummary(false); },
         [](AppModel& m) { m.setHasCompleteOrderSummary(true); }},
        {"error absent to present", Property::error, [](AppModel& m) { m.setError(std::nullopt); },
         [](AppModel& m) { m.setError("失败"); }},
        {"notice absent to empty text", Property::notice, [](AppModel& m) { m.setNotice(std::nullopt); },
         [](AppModel& m) { m.setNotice(""); }},
        {"busy", Property::busy, [](AppModel& m) { m.setBusy(false); }, [](AppModel& m) { m.setBusy(true); }},
        {"restored", Property::restored, [](AppModel& m) { m.setRestored(false); },
         [](AppModel& m) { m.setRestored(true); }},
        {"restoring", Property::restoring, [](AppModel& m) { m.setRestoring(false); },
         [](AppModel& m) { m.setRestoring(true); }},
        {"personalNavigationDismissID", Property::personalNavigationDismissID,
         [](AppModel& m) { m.setPersonalNavigationDismissID(0); },
         [](AppModel& m) { m.setPersonalNavigationDismissID(1); }},
        {"orVintaReturnID", Property::orVintaReturnID, [](AppModel& m) { m.setOrVintaReturnID(std::nullopt); },
         [token](AppModel& m) { m.setOrVintaReturnID(token); }},
        {"unrestoredOfficialIdentity", Property::unrestoredOfficialIdentity,
         [](AppModel& m) { m.setUnrestoredOfficialIdentity(std::nullopt); },
         [](AppModel& m) { m.setUnrestoredOfficialIdentity("packet:s1:0"); }},
        {"attemptedOfficialRestoration", Property::attemptedOfficialRestoration,
         [](AppModel& m) { m.setAttemptedOfficialRestoration(false); },
         [](AppModel& m) { m.setAttemptedOfficialRestoration(true); }},
        {"lastOwnershipDiagnostic", Property::lastOwnershipDiagnostic,
         [](AppModel& m) { m.setLastOwnershipDiagnostic(std::nullopt); },
         [](AppModel& m) { m.setLastOwnershipDiagnostic("official-discovery:x"); }},
        {"serverAnchor", Property::serverAnchor, [](AppModel& m) { m.setServerAnchor(0); },
         [](AppModel& m) { m.setServerAnchor(12.5); }},
        {"serverDate", Property::serverDate, [](AppModel& m) { m.setServerDate(m.serverDate()); },
         [](AppModel& m) { m.setServerDate(Date::fromEpochSeconds(5)); }},
    };
    // One model serves all rows. That works because a row writes its own property alone, so the
    // next row still finds its property at the initial value that its first writer repeats.
    AppModel& model = makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        observer_.properties.clear();
        c.same(model);
        EXPECT_TRUE(observer_.properties.empty());
        c.other(model);
        // Comparing the whole list, not just looking for the property, also shows that the setter
        // announces nothing else.
        EXPECT_EQ(observer_.properties, std::vector<Property>{c.property});
        c.other(model);
        EXPECT_EQ(observer_.properties, std::vector<Property>{c.property});
    }
}

// Five writes give three notifications: absent to "a", "a" to "b", and "b" to absent. The repeated
// "a" and the repeated clearing are silent.
TEST_F(AppModelStateTest, OptionalTextsTellAbsentFromPresentAndChangesOfText) {
    AppModel& model = makeModel();
    model.setError("a");
    model.setError("a");
    model.setError("b");
    model.setError(std::nullopt);
    model.setError(std::nullopt);
    EXPECT_EQ(observer_.properties, std::vector<Property>(3, Property::error));
    EXPECT_FALSE(model.error());
}

// These setters don't compare. The rows write the empty or absent value that the property already
// has, and two such writes must give two notifications. Code that reacts to them therefore can't
// take a notification as proof that the content differs.
TEST_F(AppModelStateTest, RecordsAndListsNotifyOnEveryWrite) {
    const struct {
        const char* label;
        Property property;
        std::function<void(AppModel&)> write;
    } cases[] = {
        {"user", Property::user, [](AppModel& m) { m.setUser(std::nullopt); }},
        {"orders", Property::orders, [](AppModel& m) { m.setOrders({}); }},
        {"passes", Property::passes, [](AppModel& m) { m.setPasses({}); }},
        {"regions", Property::regions, [](AppModel& m) { m.setRegions({}); }},
        {"devices", Property::devices, [](AppModel& m) { m.setDevices({}); }},
        {"entitlement", Property::entitlement, [](AppModel& m) { m.setEntitlement(std::nullopt); }},
        {"referral", Property::referral, [](AppModel& m) { m.setReferral(std::nullopt); }},
        {"invitations", Property::invitations, [](AppModel& m) { m.setInvitations({}); }},
    };
    AppModel& model = makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        observer_.properties.clear();
        c.write(model);
        c.write(model);
        EXPECT_EQ(observer_.properties, std::vector<Property>(2, c.property));
    }
    // The rows wrote nothing but empty values, so this checks that a real record is kept and can
    // be read back.
    User user;
    user.id = "u1";
    model.setUser(user);
    EXPECT_EQ(model.user()->id, "u1");
}

// There is no value to compare here: a step is always a change, so two steps take the count from 0
// to 2 and notify twice.
TEST_F(AppModelStateTest, OfficialGenerationOnlyCountsUp) {
    AppModel& model = makeModel();
    model.incrementOfficialGeneration();
    model.incrementOfficialGeneration();
    EXPECT_EQ(model.officialGeneration(), 2);
    EXPECT_EQ(observer_.properties, std::vector<Property>(2, Property::officialGeneration));
}

// Writing back the object already held is silent. A new object notifies once, and writing it again
// is silent, so four writes of new objects leave one entry for the client and one for the
// controller.
TEST_F(AppModelStateTest, ClientAndControllerCompareByIdentity) {
    AppModel& model = makeModel();
    model.setAPI(model.api());
    model.setConnection(model.connection());
    EXPECT_TRUE(observer_.properties.empty());

    const auto api = makeAPI();
    model.setAPI(api);
    model.setAPI(api);
    const auto controller = makeController();
    model.setConnection(controller);
    model.setConnection(controller);
    EXPECT_EQ(observer_.properties, (std::vector<Property>{Property::api, Property::connection}));
    EXPECT_EQ(model.api(), api);
    EXPECT_EQ(model.connection(), controller);
}

// Storing and notifying are separate decisions. The first write repeats the initial mode, so
// observers hear nothing, yet the store gets its value.
TEST_F(AppModelStateTest, RoutingModeIsStoredOnEveryWrite) {
    AppModel& model = makeModel();
    model.setRoutingMode(RoutingMode::global);
    EXPECT_TRUE(observer_.properties.empty());
    EXPECT_EQ(preferences_.string("routing-mode-v2"), "global");

    model.setRoutingMode(RoutingMode::smart);
    EXPECT_EQ(preferences_.string("routing-mode-v2"), "smart");
    // The stored text is changed behind the model's back. Setting the mode that the model already
    // has must still write, which puts "smart" back. If the setter returned early on an equal
    // value, the store would keep the foreign text and the next model would start in global mode.
    preferences_.set("routing-mode-v2", PropertyValue("tampered"));
    model.setRoutingMode(RoutingMode::smart);
    EXPECT_EQ(preferences_.string("routing-mode-v2"), "smart");
    EXPECT_EQ(observer_.properties, std::vector<Property>{Property::routingMode});
}

TEST_F(AppModelStateTest, DirectCountryIsStoredOnEveryWriteEvenWhenEmpty) {
    AppModel& model = makeModel();
    // As with the mode, an unchanged value is stored without a notification. The empty text is a
    // value of its own here, not a reason to skip the write.
    model.setDirectRoutingCountry("");
    EXPECT_TRUE(observer_.properties.empty());
    EXPECT_EQ(preferences_.string("routing-direct-country-v2"), "");

    model.setDirectRoutingCountry("CN");
    EXPECT_EQ(preferences_.string("routing-direct-country-v2"), "CN");
    model.setDirectRoutingCountry("");
    // Going back to empty must leave an entry with empty text rather than drop the key. The two
    // notifications are for "" to "CN" and "CN" to ""; the first write of "" was silent.
    EXPECT_EQ(preferences_.object("routing-direct-country-v2"), PropertyValue(""));
    EXPECT_EQ(observer_.properties, std::vector<Property>(2, Property::directRoutingCountry));
}

// Smart mode needs the exact stored text "smart". Other case, a trailing space, an empty text, a
// value of another type or no entry at all falls back to global, so a damaged store can't stop the
// model from being created.
TEST_F(AppModelStateTest, RoutingSettingsAreReadFromTheStoreAtCreation) {
    const struct {
        std::optional<PropertyValue> mode;
        RoutingMode expected;
    } modes[] = {
        {std::nullopt, RoutingMode::global},
        {PropertyValue("smart"), RoutingMode::smart},
        {PropertyValue("global"), RoutingMode::global},
        {PropertyValue("Smart"), RoutingMode::global},
        {PropertyValue("SMART"), RoutingMode::global},
        {PropertyValue(""), RoutingMode::global},
        {PropertyValue("smart "), RoutingMode::global},
        {PropertyValue(true), RoutingMode::global},
    };
    for (const auto& c : modes) {
        // Rows without a text, the missing entry and the boolean, are traced as "-".
        SCOPED_TRACE(c.mode && c.mode->text() ? *c.mode->text() : "-");
        if (c.mode) {
            preferences_.set("routing-mode-v2", *c.mode);
        } else {
            // The row without a value needs the key to be gone, whatever an earlier row or model
            // left there.
            preferences_.remove("routing-mode-v2");
        }
        // The fixture's observer is shared by the models built in turn, so it is taken off the old
        // one before makeModel replaces it. The first pass has no model yet.
        if (model_) model_->removeObserver(&observer_);
        EXPECT_EQ(makeModel().routingMode(), c.expected);
    }

    preferences_.set("routing-direct-country-v2", PropertyValue("JP"));
    if (model_) model_->removeObserver(&observer_);
    EXPECT_EQ(makeModel().directRoutingCountry(), "JP");
    // A number is not converted to text: the stored 7 gives an empty country, not "7".
    preferences_.set("routing-direct-country-v2", PropertyValue(std::int64_t{7}));
    model_->removeObserver(&observer_);
    EXPECT_EQ(makeModel().directRoutingCountry(), "");
}

TEST_F(AppModelStateTest, AnUnwritableStoreKeepsTheNewValue) {
    // A folder where the store's file should be cannot be replaced by a file.
    std::filesystem::create_directories(folder_ / "blocked.json");
    // The store is swapped before the model is built, since creation already reads the routing
    // settings from it.
    preferences_ = platform::PreferenceStore::atPath(folder_ / "blocked.json");
    AppModel& model = makeModel();
    // The failed writes must not throw out of the setters. The choice stays in force for this
    // model and observers are told as usual, although it can't be read back by a later one.
    model.setRoutingMode(RoutingMode::smart);
    model.setDirectRoutingCountry("CN");
    EXPECT_EQ(model.routingMode(), RoutingMode::smart);
    EXPECT_EQ(model.directRoutingCountry(), "CN");
    EXPECT_EQ(observer_.properties, (std::vector<Property>{Property::routingMode, Property::directRoutingCountry}));
}

// The connection counts as in use for either of two reasons: the model's own controller is busy,
// or the system holds a service tunnel that this controller did not start. The identity text
// stands for the second, so it alone turns the answer to true while the controller stays
// disconnected. The direct country remains the one set on the model in both cases.
TEST_F(AppModelStateTest, IdleConnectionIsNotInUseUnlessAForeignTunnelRuns) {
    AppModel& model = makeModel();
    model.setDirectRoutingCountry("CN");
    EXPECT_FALSE(model.connectionInUse());
    EXPECT_EQ(model.activeDirectCountry(), "CN");

    model.setUnrestoredOfficialIdentity("packet:s1:1700000000");
    EXPECT_EQ(model.connection()->state(), ConnectionState::disconnected);
    EXPECT_TRUE(model.connectionInUse());
    EXPECT_EQ(model.activeDirectCountry(), "CN");

    model.setUnrestoredOfficialIdentity(std::nullopt);
    EXPECT_FALSE(model.connectionInUse());
}

TEST_F(AppModelStateTest, ABusyControllerIsInUseAndItsChangesReachTheObservers) {
    AppModel& model = makeModel();
    // No event loop is run after this call, so the new state and its notification have to come
    // from the call itself.
    model.connection()->connect("jp", VPNProtocol::auto_, std::nullopt, std::nullopt, RoutingMode::global,
                                std::nullopt);
    EXPECT_TRUE(model.connectionInUse());
    EXPECT_FALSE(observer_.fields.empty());
    // Connecting may report several fields, so the test looks for the state among them and leaves
    // the rest and their order open.
    EXPECT_NE(std::find(observer_.fields.begin(), observer_.fields.end(), ConnectionController::Field::state),
              observer_.fields.end());
}

TEST_F(AppModelStateTest, AReplacedControllerIsNoLongerFollowed) {
    AppModel& model = makeModel();
    // This pointer keeps the replaced controller alive, so it can still change after the model has
    // let go of it. Those changes must neither reach the observers nor make the model count as in
    // use.
    const std::shared_ptr<ConnectionController> old = model.connection();
    model.setConnection(makeController());
    old->connect("jp", VPNProtocol::auto_, std::nullopt, std::nullopt, RoutingMode::global, std::nullopt);
    EXPECT_TRUE(observer_.fields.empty());
    EXPECT_FALSE(model.connectionInUse());

    model.connection()->connect("jp", VPNProtocol::auto_, std::nullopt, std::nullopt, RoutingMode::global,
                                std::nullopt);
    EXPECT_FALSE(observer_.fields.empty());
}

// The first observer told removes itself and the one behind it while the notification is still
// going round. The second must not be told even in that round, and the next write finds nobody
// left, so the counts are 1 and 0.
TEST_F(AppModelStateTest, AnObserverMayLeaveWhileItIsTold) {
    AppModel& model = makeModel();
    struct Leaving final : AppModel::Observer {
        AppModel* model = nullptr;
        testing::RecordingObserver* other = nullptr;
        int told = 0;
        void propertyChanged(Property) override {
            ++told;
            model->removeObserver(this);
            model->removeObserver(other);
        }
        void controllerChanged(ConnectionController::Field) override {}
    } leaving;
    leaving.model = &model;
    leaving.other = &observer_;
    // The fixture's observer is already registered. Taking it off and adding it again puts it
    // behind the leaving one, which is the order the test needs.
    model.removeObserver(&observer_);
    model.addObserver(&leaving);
    model.addObserver(&observer_);
    model.setBusy(true);
    model.setBusy(false);
    EXPECT_EQ(leaving.told, 1);
    EXPECT_TRUE(observer_.properties.empty());
}

}  // namespace
}  // namespace orvinta
