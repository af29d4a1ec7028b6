// The payment client's current mode against the recording transport: the token request and its
// cache, the order and capture requests byte for byte, and every outcome of the buyer's return.
#include <gtest/gtest.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "support/FakeApplication.h"
#include "support/PayPalTestClient.h"
#include "support/RecordingTransport.h"

namespace zelk::IWPayPalClient {
namespace {

using IWZelkAuthBase::resFailed;
using IWZelkAuthBase::resNone;
using IWZelkAuthBase::resOK;
using IWZelkAuthBase::resUnknown;
using nlohmann::json;

constexpr const char* kToken = R"({"access_token":"A21AA","token_type":"Bearer","expires_in":300})";
constexpr const char* kCreated =
    R"({"id":"5O190127TN364715T","status":"PAYER_ACTION_REQUIRED","links":[)"
    R"({"href":"https://api-m.sandbox.paypal.com/v2/checkout/orders/5O190127TN364715T","rel":"self"},)"
    R"({"href":"https://www.sandbox.paypal.com/checkoutnow?token=5O190127TN364715T","rel":"payer-action"}]})";
constexpr const char* kCaptured =
    R"({"id":"5O190127TN364715T","status":"COMPLETED","purchase_units":[{"payments":)"
    R"({"captures":[{"id":"3C679366HH908993F","status":"COMPLETED"}]}}]})";

class PayPalRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    C->SetApi(IWZelkAuthBase::apCurrent);
    C->Seller()->SetClientID("AcLient");
    C->Seller()->SetClientSecret("s3cr:et");
    C->Buyer()->SetEmail("ann@example.com");
    testing::SetTestBuyer(*C);
    auto* Book = C->Transactions()->Add();
    Book->SetName("Book");
    Book->SetDescription("Paperback");
    Book->SetPrice(10.5);
    Book->SetQuantity(2);
    Book->SetNumber(7);
    C->Transaction()->SetShipping(5);
    C->Transaction()->SetTax(1.999);
    C->CreditCard()->SetNumber("4111111111111111");
    C->CreditCard()->SetExpirationYear(2030);
    C->CreditCard()->SetExpirationMonth(4);
    C->CreditCard()->SetVerificationCode("123");
    C->SetOnPayPalPaymentOK([this](rtl::TObject*) { Events.push_back("ok:" + C->LoginError()); });
    C->SetOnPayPalCancel([this](rtl::TObject*) { Events.push_back("cancel:" + C->LoginError()); });
    C->SetOnPayPalFailed([this](rtl::TObject*) { Events.push_back("failed:" + C->LoginError()); });
    C->SetOnPayPalUnknown(
        [this](rtl::TObject*) { Events.push_back("unknown:" + C->LoginError()); });
  }
  void TearDown() override { IWZelkAuthBase::SetClock({}); }

  // Starts a checkout PayPal accepts (asking for a token unless one is cached); returns the
  // client identifier.
  std::string Start(bool NeedToken = true) {
    if (NeedToken) T.Reply(kToken);
    T.Reply(kCreated);
    EXPECT_EQ(C->PayOnline(App.get()), resOK);
    T.Clear();
    return W.EntryID();
  }
  void Return(const std::string& Query) {
    W.Controller->ProcessRequest(testing::RequestWithQuery(Query));
  }
  // The value of the header line Name in Request, empty when there is none.
  static std::string Header(const IWZelkAuthBase::TTransportRequest& Request,
                            const std::string& Name) {
    for (const std::string& Line : Request.HeaderLines)
      if (Line.starts_with(Name + ": ")) return Line.substr(Name.size() + 2);
    return {};
  }

  testing::RecordingTransport T;
  testing::TPayPalWiring W;
  testing::TTestPayPalClient* C = W.Client;
  std::unique_ptr<web::TIWApplication> App = testing::MakeApplication("http://localhost/app", "S1");
  std::vector<std::string> Events;
};

TEST_F(PayPalRestTest, TokenRequestAndOrderAreSentByteForByte) {
  T.Reply(kToken);
  T.Reply(kCreated);
  ASSERT_EQ(C->PayOnline(App.get()), resOK);
  const std::string Id = W.EntryID();
  ASSERT_EQ(T.Count(), 2u);
  const auto Auth = T.At(0);
  EXPECT_EQ(Auth.Method, "POST");
  EXPECT_TRUE(Auth.Http11);
  EXPECT_EQ(Auth.Host, "api-m.sandbox.paypal.com");
  EXPECT_EQ(Auth.Path, "/v1/oauth2/token");
  // Base64 of "AcLient:s3cr:et".
  EXPECT_EQ(Auth.HeaderLines,
            (std::vector<std::string>{"Authorization: Basic QWNMaWVudDpzM2NyOmV0",
                                      "Content-Type: application/x-www-form-urlencoded",
                                      "Accept: application/json"}));
  EXPECT_EQ(Auth.Data, "grant_type=client_credentials");

  const auto Create = T.At(1);
  EXPECT_EQ(Create.Host, "api-m.sandbox.paypal.com");
  EXPECT_EQ(Create.Path, "/v2/checkout/orders");
  ASSERT_EQ(Create.HeaderLines.size(), 4u);
  EXPECT_EQ(Create.HeaderLines[0], "Authorization: Bearer A21AA");
  EXPECT_EQ(Create.HeaderLines[1], "Content-Type: application/json");
  EXPECT_EQ(Create.HeaderLines[2], "Accept: application/json");
  EXPECT_EQ(Header(Create, "PayPal-Request-Id").size(), 36u);
  const std::string Back = "http://localhost/app/?clientid=" + Id;
  EXPECT_EQ(
      Create.Data,
      R"({"intent":"CAPTURE","payment_source":{"paypal":{"email_address":"ann@example.com",)"
      R"("experience_context":{"cancel_url":")" +
          Back + R"(&paypalcancel=1","return_url":")" + Back +
          R"(&paypalcallback=1"}}},"purchase_units":[{"amount":{"breakdown":{)"
          R"("insurance":{"currency_code":"USD","value":"0.00"},)"
          R"("item_total":{"currency_code":"USD","value":"21.00"},)"
          R"("shipping":{"currency_code":"USD","value":"5.00"},)"
          R"("tax_total":{"currency_code":"USD","value":"2.00"}},)"
          R"("currency_code":"USD","value":"28.00"},)"
          R"("items":[{"description":"Paperback","name":"Book","quantity":"2","sku":"7",)"
          R"("unit_amount":{"currency_code":"USD","value":"10.50"}}],)"
          R"("shipping":{"address":{"address_line_1":"1 Main Street","admin_area_2":"San Jose",)"
          R"("country_code":"US","postal_code":"95131"},"name":{"full_name":"Ann Lee"}}}]})");
  EXPECT_EQ(App->RedirectURL(),
            "https://www.sandbox.paypal.com/checkoutnow?token=5O190127TN364715T");
}

TEST_F(PayPalRestTest, PaidCapturesTheOrderOnceWithCachedToken) {
  const std::string Id = Start();
  T.Reply(kCaptured);
  Return("clientid=" + Id + "&paypalcallback=1&token=5O190127TN364715T&PayerID=QYR5Z8XDVJNXQ");
  ASSERT_EQ(T.Count(), 1u);  // the token of PayOnline is reused
  EXPECT_EQ(T.At(0).Path, "/v2/checkout/orders/5O190127TN364715T/capture");
  EXPECT_EQ(T.At(0).Data, "");
  EXPECT_EQ(T.At(0).HeaderLines[0], "Authorization: Bearer A21AA");
  EXPECT_EQ(C->LoginResult(), resOK);
  EXPECT_EQ(Events, (std::vector<std::string>{"ok:"}));
  Return("clientid=" + Id + "&paypalcallback=1&token=5O190127TN364715T");
  EXPECT_EQ(T.Count(), 1u);  // spent
}

TEST_F(PayPalRestTest, EveryCaptureOfAnOrderCarriesThatOrdersRequestId) {
  // The capture of one order is sent with the same PayPal-Request-Id wherever and however
  // often it is sent (an instance that took over a return another one had captured gets the
  // first answer from PayPal); another order's capture has its own.
  bool NeedToken = true;  // the first checkout's token is kept for the others
  const auto CaptureId = [&](const std::string& Created, const std::string& Order) {
    if (std::exchange(NeedToken, false)) T.Reply(kToken);
    T.Reply(Created);
    EXPECT_EQ(C->PayOnline(App.get()), resOK);
    const std::string Id = W.EntryID();
    T.Clear();
    T.Reply(kCaptured);
    Return("clientid=" + Id + "&paypalcallback=1&token=" + Order + "&PayerID=QYR5Z8XDVJNXQ");
    EXPECT_EQ(T.Count(), 1u);
    return T.Count() == 1 ? Header(T.At(0), "PayPal-Request-Id") : std::string();
  };
  const std::string First = CaptureId(kCreated, "5O190127TN364715T");
  EXPECT_EQ(First.size(), 36u);
  EXPECT_EQ(First.substr(14, 1), "4");  // a well-formed GUID's version digit
  EXPECT_EQ(CaptureId(kCreated, "5O190127TN364715T"), First);
  std::string Other = kCreated;
  for (std::size_t At; (At = Other.find("5O190127TN364715T")) != std::string::npos;)
    Other.replace(At, 17, "8MC585209K746392H");
  const std::string Second = CaptureId(Other, "8MC585209K746392H");
  EXPECT_EQ(Second.size(), 36u);
  EXPECT_NE(Second, First);
}

TEST_F(PayPalRestTest, ReturnOutcomes) {
  struct TCase {
    const char* Name;
    const char* Query;
    std::vector<std::string> Replies;
    std::size_t Calls;
    TIWResult Result;
    std::string Event;
  };
  const TCase Cases[] = {
      {"cancel",
       "paypalcancel=1&token=5O190127TN364715T",
       {},
       0,
       resFailed,
       "cancel:Payment canceled"},
      {"no token", "paypalcallback=1", {}, 0, resNone, ""},
      {"foreign token",
       "paypalcallback=1&token=OTHER",
       {},
       0,
       resFailed,
       "failed:Payment failed: the checkout token of the return is not the one PayPal issued "
       "for this payment"},
      {"declined capture",
       "paypalcallback=1&token=5O190127TN364715T",
       {R"({"name":"UNPROCESSABLE_ENTITY","details":[{"issue":"INSTRUMENT_DECLINED",)"
        R"("description":"The instrument presented was declined."}],"message":"The requested )"
        R"(action could not be performed."})"},
       1,
       resFailed,
       "failed:Payment failed: The instrument presented was declined."},
      {"capture pending",
       "paypalcallback=1&token=5O190127TN364715T",
       {R"({"status":"COMPLETED","purchase_units":[{"payments":{"captures":[{"status":"PENDING"}]}}]})"},
       1,
       resFailed,
       "failed:Payment failed: PayPal reported the payment as PENDING"},
      {"message only",
       "paypalcallback=1&token=5O190127TN364715T",
       {R"({"name":"RESOURCE_NOT_FOUND","message":"The specified resource does not exist."})"},
       1,
       resFailed,
       "failed:Payment failed: The specified resource does not exist."},
      {"garbage",
       "paypalcallback=1&token=5O190127TN364715T",
       {"<html>"},
       1,
       resFailed,
       "failed:Payment failed: PayPal's reply could not be read"},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    Events.clear();
    C->SetLoginResult(resNone);
    const std::string Id = Start(&K == &Cases[0]);
    for (const auto& R : K.Replies)
      T.Reply(R);
    Return("clientid=" + Id + "&" + K.Query);
    EXPECT_EQ(T.Count(), K.Calls);
    EXPECT_EQ(C->LoginResult(), K.Result);
    EXPECT_EQ(Events,
              K.Event.empty() ? std::vector<std::string>{} : std::vector<std::string>{K.Event});
  }
}

TEST_F(PayPalRestTest, TokenIsRenewedAMinuteBeforeItExpiresAndPerCredentials) {
  auto Now = std::chrono::system_clock::now();
  IWZelkAuthBase::SetClock([&Now] { return Now; });
  Start();
  Now += std::chrono::seconds(239);  // 300 s lifetime less the 60 s margin, not yet reached
  T.Reply(kCreated);
  C->PayOnline(App.get());
  EXPECT_EQ(T.Count(), 1u);
  Now += std::chrono::seconds(1);
  T.Clear();
  T.Reply(kToken);
  T.Reply(kCreated);
  C->PayOnline(App.get());
  ASSERT_EQ(T.Count(), 2u);
  EXPECT_EQ(T.At(0).Path, "/v1/oauth2/token");
  C->Seller()->SetClientSecret("other");  // new credentials need their own token
  T.Clear();
  T.Reply(kToken);
  T.Reply(kCreated);
  C->PayOnline(App.get());
  EXPECT_EQ(T.At(0).Path, "/v1/oauth2/token");
}

TEST_F(PayPalRestTest, RefusedCredentialsAndOrdersKeepPayPalsReason) {
  T.Reply(R"({"error":"invalid_client","error_description":"Client Authentication failed"})");
  EXPECT_EQ(C->PayOnline(App.get()), resFailed);
  EXPECT_EQ(C->LoginError(), "Payment failed: Client Authentication failed");
  EXPECT_EQ(T.Count(), 1u);
  EXPECT_EQ(App->RedirectURL(), "");

  T.Reply(kToken);
  T.Reply(R"({"name":"UNPROCESSABLE_ENTITY","details":[{"issue":"AMOUNT_MISMATCH",)"
          R"("description":"Should equal item_total + tax_total + shipping."}]})");
  EXPECT_EQ(C->PayOnline(App.get()), resFailed);
  EXPECT_EQ(C->LoginError(), "Payment failed: Should equal item_total + tax_total + shipping.");

  // An approval link that is not https never reaches the browser.
  T.Reply(R"({"id":"X1","links":[{"rel":"payer-action","href":"javascript:alert`1`"}]})");
  EXPECT_EQ(C->PayOnline(App.get()), resFailed);
  EXPECT_EQ(App->RedirectURL(), "");
  // "approve" serves when there is no "payer-action".
  T.Reply(R"({"id":"X2","links":[{"rel":"approve","href":"https://pay.example/a?token=X2"}]})");
  EXPECT_EQ(C->PayOnline(App.get()), resOK);
  EXPECT_EQ(App->RedirectURL(), "https://pay.example/a?token=X2");
}

TEST_F(PayPalRestTest, PayDirectSendsTheCardAndKeepsTheReason) {
  T.Reply(kToken);
  T.Reply(kCaptured);
  EXPECT_EQ(C->PayDirect(), resOK);
  ASSERT_EQ(T.Count(), 2u);
  const json Body = json::parse(T.At(1).Data);
  EXPECT_EQ(
      Body["payment_source"]["card"],
      json::parse(R"({"number":"4111111111111111","expiry":"2030-04","security_code":"123",)"
                  R"("name":"Ann Lee","billing_address":{"address_line_1":"1 Main Street",)"
                  R"("admin_area_2":"San Jose","postal_code":"95131","country_code":"US"}})"));
  EXPECT_EQ(Body["purchase_units"][0]["amount"]["value"], "28.00");

  T.Reply(R"({"status":"COMPLETED","purchase_units":[{"payments":{"captures":[)"
          R"({"status":"DECLINED"}]}}]})");
  EXPECT_EQ(C->PayDirect(), resFailed);
  EXPECT_EQ(C->LoginError(), "Payment failed: PayPal reported the payment as DECLINED");
  EXPECT_EQ(C->LoginResult(), resNone);  // PayDirect reports through its result only
  EXPECT_TRUE(Events.empty());
}

TEST_F(PayPalRestTest, RetriedRequestCarriesTheSameRequestIdAndEachOperationANewOne) {
  T.Reply(kToken);
  T.Fail("HttpSendRequest Error 56 Description Failure when receiving data from the peer");
  T.Reply(kCaptured);
  EXPECT_EQ(C->PayDirect(), resOK);
  ASSERT_EQ(T.Count(), 3u);
  const std::string First = Header(T.At(1), "PayPal-Request-Id");
  EXPECT_EQ(First.size(), 36u);
  EXPECT_EQ(Header(T.At(2), "PayPal-Request-Id"), First);
  EXPECT_EQ(T.At(2).Data, T.At(1).Data);

  T.Reply(kCaptured);
  C->PayDirect();
  EXPECT_NE(Header(T.Last(), "PayPal-Request-Id"), First);

  // Two failures in a row raise the transport's exception.
  T.Fail("HttpSendRequest Error 7 Description Couldn't connect");
  T.Fail("HttpSendRequest Error 7 Description Couldn't connect");
  EXPECT_THROW(C->PayDirect(), rtl::Exception);
}

// Both attempts of a card order or a capture fail: unknown when either may have reached PayPal,
// the transport's exception when neither left. Creating a checkout's order raises either way.
TEST_F(PayPalRestTest, BothAttemptsFailingIsUnknownOnceEitherMayHaveArrived) {
  const std::string Lost =
      "HttpReceiveResponse Error 56 Description Recv failure: Connection reset by peer";
  const std::string Refused = "HttpSendRequest Error 7 Description Couldn't connect to server";
  const std::string Unknown =
      "Payment outcome unknown: PayPal may have taken the payment, but its answer was lost. Check "
      "the PayPal account or the card's statement before paying again. Details: ";
  struct TCase {
    bool FirstArrived;
    bool SecondArrived;
    bool IsUnknown;
  };
  const TCase Cases[] = {
      {true, true, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  auto Queue = [&](bool Arrived) { Arrived ? T.LoseAnswer(Lost) : T.Fail(Refused); };
  bool NeedToken = true;
  for (const auto& K : Cases) {
    SCOPED_TRACE(std::to_string(K.FirstArrived) + std::to_string(K.SecondArrived));
    const std::string Second = K.SecondArrived ? Lost : Refused;
    // The card order.
    T.Clear();
    if (NeedToken) T.Reply(kToken);
    NeedToken = false;
    Queue(K.FirstArrived);
    Queue(K.SecondArrived);
    Events.clear();
    C->SetLoginResult(resNone);
    C->SetLoginError("");
    if (K.IsUnknown) {
      EXPECT_EQ(C->PayDirect(), resUnknown);
      EXPECT_EQ(C->LoginError(), Unknown + Second);
      EXPECT_EQ(C->LoginResult(), resNone);
      EXPECT_TRUE(Events.empty());
    } else {
      try {
        C->PayDirect();
        ADD_FAILURE() << "no exception";
      } catch (const IWZelkAuthBase::ETransportError& E) {
        EXPECT_EQ(E.Message(), Refused);
        EXPECT_FALSE(E.RequestMayHaveArrived());
      }
      EXPECT_EQ(C->LoginError(), "");
    }
    const auto Sent = T.Requests();
    ASSERT_GE(Sent.size(), 2u);
    EXPECT_EQ(Sent[Sent.size() - 2].Path, "/v2/checkout/orders");
    EXPECT_EQ(Header(Sent[Sent.size() - 2], "PayPal-Request-Id"),
              Header(Sent.back(), "PayPal-Request-Id"));
    EXPECT_EQ(Sent[Sent.size() - 2].Data, Sent.back().Data);

    // The capture of a checkout.
    Events.clear();
    C->SetLoginResult(resNone);
    C->SetLoginError("");
    const std::string Id = Start(false);
    Queue(K.FirstArrived);
    Queue(K.SecondArrived);
    const std::string Query = "clientid=" + Id + "&paypalcallback=1&token=5O190127TN364715T";
    if (K.IsUnknown) {
      Return(Query);
      EXPECT_EQ(C->LoginResult(), resUnknown);
      EXPECT_EQ(Events, (std::vector<std::string>{"unknown:" + Unknown + Second}));
      EXPECT_EQ(W.EntryID(), "");  // an outcome: the identifier is spent
    } else {
      EXPECT_THROW(Return(Query), IWZelkAuthBase::ETransportError);
      EXPECT_EQ(C->LoginResult(), resNone);
      EXPECT_TRUE(Events.empty());
      EXPECT_EQ(W.EntryID(), Id);  // nothing was captured: the return may be tried again
    }
    EXPECT_EQ(T.Count(), 2u);
    EXPECT_EQ(T.At(0).Path, "/v2/checkout/orders/5O190127TN364715T/capture");
    EXPECT_EQ(Header(T.At(0), "PayPal-Request-Id"), Header(T.At(1), "PayPal-Request-Id"));

    // The checkout's order moves no money: its lost answer raises.
    T.Clear();
    Queue(K.FirstArrived);
    Queue(K.SecondArrived);
    try {
      C->PayOnline(App.get());
      ADD_FAILURE() << "no exception";
    } catch (const IWZelkAuthBase::ETransportError& E) {
      EXPECT_EQ(E.Message(), Second);
      EXPECT_EQ(E.RequestMayHaveArrived(), K.IsUnknown);
    }
  }
}

TEST_F(PayPalRestTest, JapaneseYenHasNoDecimalsAndLiveUsesTheLiveHost) {
  C->Transaction()->SetCurrency(crJPY);
  C->SetServerType(stLive);
  T.Reply(kToken);
  T.Reply(kCaptured);
  C->PayDirect();
  EXPECT_EQ(T.At(0).Host, "api-m.paypal.com");
  const json Amount = json::parse(T.At(1).Data)["purchase_units"][0]["amount"];
  EXPECT_EQ(Amount["value"], "29");  // 2 x 11 + 5 + 2 (10.5 and 1.999 rounded first)
  EXPECT_EQ(Amount["breakdown"]["item_total"]["value"], "22");
  EXPECT_EQ(Amount["currency_code"], "JPY");
}

}  // namespace
}  // namespace zelk::IWPayPalClient
