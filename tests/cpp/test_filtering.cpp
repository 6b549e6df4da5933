// Filtering and decimation against their defining properties and against
// results computed once with scipy.signal (decimate) and written in here.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/filtering.hpp"
#include "dsp/iir.hpp"

using namespace korvane;

namespace {

// Runs f and records a failure if it returns normally; if it throws Error, what() must equal
// message exactly, and any other exception type escapes to gtest and fails the test there.
template <class Error, class F>
void expect_error(F f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Builds f(0), f(1), ..., f(n-1); only capture-free lambdas convert to the function pointer, so
// the tests' generators capture nothing.
std::vector<double> samples(std::size_t n, double (*f)(double)) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = f(static_cast<double>(i));
  return x;
}

// The row kernels over whole vectors, as the tests call them.
std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, const std::vector<double>& x,
                            std::vector<double> state) {
  // state arrives by value, so lfilter_run advances this copy and the caller's vector keeps its
  // starting values.
  std::vector<double> y(x.size());
  lfilter_run(std::span<const double>(b), std::span<const double>(a), x.data(), x.size(), y.data(),
              std::span<double>(state));
  return y;
}

// Starts from rest with max(len b, len a) - 1 zeros, the same state length the tests build by
// hand; for the four-coefficient lp_b and lp_a that is 3.
std::vector<double> lfilter(const std::vector<double>& b, const std::vector<double>& a, const std::vector<double>& x) {
  return lfilter(b, a, x, std::vector<double>(std::max(b.size(), a.size()) - 1, 0.0));
}

// x is a by-value copy filtered in place, while state is by reference, so after the call it holds
// the final state and a second call can continue the run; the tests give two sections a state of
// 4.
std::vector<double> sosfilt(const sos_matrix& sos, std::vector<double> x, std::vector<double>& state) {
  sosfilt_inplace(sos, x.data(), x.size(), state.data());
  return x;
}

// The decimator is built for this exact input length and factor, so construction is where a
// too-short input throws; the output has output_length() samples.
std::vector<double> decimate(const std::vector<double>& x, std::size_t q) {
  const decimator d(x.size(), q);
  decimator::workspace workspace = d.make_workspace();
  std::vector<double> out(d.output_length());
  d.run(x.data(), out.data(), workspace);
  return out;
}

// The same coefficients test_iir checks butter_lowpass(10.0, 100.0) against, with a[0] = 1.
const std::vector<double> lp_b{0.018098933007514428, 0.05429679902254328, 0.05429679902254328, 0.018098933007514428};
const std::vector<double> lp_a{1.0, -1.7600418803431688, 1.182893262037831, -0.27805991763454646};

}  // namespace

TEST(Lfilter, ImpulseResponseFollowsTheRecursion) {
  std::vector<double> impulse(6, 0.0);
  impulse[0] = 1.0;
  const std::vector<double> b{1.0, 0.5}, a{1.0, -0.5};
  const std::vector<double> y = lfilter(b, a, impulse);
  // h[0] = 1, h[1] = 0.5 + 0.5, then halving.
  const std::vector<double> expected{1.0, 1.0, 0.5, 0.25, 0.125, 0.0625};
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_DOUBLE_EQ(y[i], expected[i]);
  // From rest with a[0] = 1, the first output of any filter is b[0] * x[0], here b[0].
  EXPECT_DOUBLE_EQ(lfilter(lp_b, lp_a, impulse)[0], lp_b[0]);
}

TEST(Lfilter, InitialStateContinuesAnInterruptedRun) {
  // A sine plus a ramp, so the state at the split point is neither zero nor a steady value.
  const std::vector<double> x = samples(40, [](double i) { return std::sin(0.4 * i) + 0.02 * i; });
  const std::vector<double> whole = lfilter(lp_b, lp_a, x);
  // Filtering the second half from the state reached after the first half
  // continues the run; the state is found by filtering zeros from zi.
  const std::vector<double> first(x.begin(), x.begin() + 20), second(x.begin() + 20, x.end());
  // Three zeros for the four-coefficient filter; lfilter_run leaves the state after sample 19 in
  // here.
  std::vector<double> state(3, 0.0);
  std::vector<double> y_first(20);
  lfilter_run(std::span<const double>(lp_b), std::span<const double>(lp_a), first.data(), 20, y_first.data(),
              std::span<double>(state));
  // The state reached after the first half seeds the second half.
  const std::vector<double> y_second = lfilter(lp_b, lp_a, second, state);
  // EXPECT_DOUBLE_EQ allows only a few ulps, so a split run must match the unbroken run to
  // rounding.
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_DOUBLE_EQ(y_first[i], whole[i]);
    EXPECT_DOUBLE_EQ(y_second[i], whole[20 + i]);
  }
}

TEST(Lfilter, LanesComputeExactlyWhatOneRowComputes) {
  // Seven coefficients per side against lp's four, so the lanes are checked at two filter orders
  // and state lengths.
  const tf_coeffs band = butter_bandpass(5.0, 15.0, 100.0);
  for (const tf_coeffs& tf : {tf_coeffs{lp_b, lp_a}, band}) {
    const std::vector<float> x0 = [] {
      std::vector<float> v(64);
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(0.3 * i));
      return v;
    }();
    // A constant lane beside a sine lane, so a lane that leaked into its neighbour would show.
    const std::vector<float> x1(64, 2.5f);
    std::vector<float> y0(64), y1(64), single(64);
    const float* x[2] = {x0.data(), x1.data()};
    float* y[2] = {y0.data(), y1.data()};
    // Both lanes start from a zero state, like the single-row runs below; a false return stops
    // this test before outputs are compared.
    ASSERT_TRUE(lfilter_lanes_from_rest<2>(std::span<const double>(tf.b), std::span<const double>(tf.a), x, 64, y));
    for (const auto& [input, output] : {std::pair{&x0, &y0}, std::pair{&x1, &y1}}) {
      // b.size() - 1 is the full state length here because b and a have equal lengths for both
      // filters.
      std::vector<double> state(tf.b.size() - 1, 0.0);
      lfilter_run(std::span<const double>(tf.b), std::span<const double>(tf.a), input->data(), 64, single.data(),
                  std::span<double>(state));
      // Vector equality is exact, not a tolerance: the lanes must give the single-row result bit
      // for bit.
      EXPECT_EQ(*output, single);
    }
  }
}

TEST(OddExtend, MirrorsThroughTheEndSamples) {
  const std::vector<double> x{1.0, 2.0, 4.0, 7.0};
  // Each pad value is 2 * end - mirror: on the left 2*1 - 7 = -5, 2*1 - 4 = -2, 2*1 - 2 = 0; on
  // the right 2*7 - 4 = 10, 2*7 - 2 = 12, 2*7 - 1 = 13.
  const std::vector<double> expected{-5.0, -2.0, 0.0, 1.0, 2.0, 4.0, 7.0, 10.0, 12.0, 13.0};
  // The output needs n + 2 * pad = 4 + 6 = 10 slots.
  std::vector<double> out(10);
  odd_extend_into(x.data(), x.size(), 3, out.data());
  EXPECT_EQ(out, expected);
  out.resize(4);
  // A pad of 0 reduces to a plain copy of the four samples.
  odd_extend_into(x.data(), x.size(), 0, out.data());
  EXPECT_EQ(out, x);
}

TEST(Sosfilt, CascadeEqualsTheProductTransferFunction) {
  // Order 4 gives two second-order sections, each row being b0, b1, b2, a0, a1, a2.
  const sos_matrix sos = cheby1_sos(4, 0.05, 0.3);
  ASSERT_EQ(sos.size(), 2u);
  // The same filter as one transfer function: multiply the section polynomials.
  auto multiply = [](const std::vector<double>& p, const std::vector<double>& q) {
    std::vector<double> r(p.size() + q.size() - 1, 0.0);
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
    return r;
  };
  // The product of two quadratics has five coefficients, so b and a describe one fourth-order
  // filter.
  const std::vector<double> b = multiply({sos[0][0], sos[0][1], sos[0][2]}, {sos[1][0], sos[1][1], sos[1][2]});
  const std::vector<double> a = multiply({sos[0][3], sos[0][4], sos[0][5]}, {sos[1][3], sos[1][4], sos[1][5]});
  // A spike at sample 3 on top of the cosine excites the transient as well as the steady response.
  const std::vector<double> x = samples(50, [](double i) { return std::cos(0.7 * i) + (i == 3 ? 5.0 : 0.0); });

  // Two state values per section.
  std::vector<double> state(4, 0.0);
  const std::vector<double> y = sosfilt(sos, x, state);
  const std::vector<double> reference = lfilter(b, a, x);
  // The cascade and the single product filter round differently, so agreement is to 1e-12 rather
  // than exact.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], reference[i], 1e-12) << "sample " << i;

  // The final state continues the run.
  std::vector<double> fresh(4, 0.0);
  const std::vector<double> head(x.begin(), x.begin() + 25), tail(x.begin() + 25, x.end());
  // This call only advances fresh to the state after sample 24; its output is discarded.
  sosfilt(sos, head, fresh);
  const std::vector<double> continued = sosfilt(sos, tail, fresh);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_DOUBLE_EQ(continued[i], y[25 + i]);
}

TEST(Decimate, MatchesReference) {
  const std::vector<double> x =
      samples(61, [](double j) { return std::cos(0.05 * j) + 0.5 * std::sin(1.3 * j) + 0.01 * j; });
  const std::vector<double> expected{
      0.9929767136253725,   1.006056191156576,    1.004050636229869,   0.9827617051634706,  0.9335995396607704,
      0.8742878695478087,   0.7947809143966083,   0.6973609521764661,  0.6006916130896738,  0.4798100936931304,
      0.36854366258663296,  0.24953499443195198,  0.12461921112054092, 0.03011892303812113, -0.10073598342709972,
      -0.16416219772103374, -0.26633460001254305, -0.3231747201291055, -0.3336901520286457, -0.4616552572491843,
      -0.13251774448228001};
  // 61 samples at q = 3 give ceil(61 / 3) = 21 outputs, the length of expected.
  const std::vector<double> y = decimate(x, 3);
  ASSERT_EQ(y.size(), expected.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-10) << "sample " << i;
}

TEST(Decimate, OutputLengthAndShortInputs) {
  // The output length rounds up: 28 / 2 = 14, and 29 samples give ceil(29 / 2) = 15.
  EXPECT_EQ(decimate(std::vector<double>(28, 1.0), 2).size(), 14u);
  EXPECT_EQ(decimate(std::vector<double>(29, 1.0), 2).size(), 15u);
  expect_error<std::invalid_argument>([] { decimate(std::vector<double>(27, 1.0), 2); }, "decimate: input too short");
  // 100 samples pass at q = 1000 while 27 fail at q = 2, and the single output is ceil(100 / 1000)
  // = 1.
  EXPECT_EQ(decimate(std::vector<double>(100, 1.0), 1000).size(), 1u);
  // q <= 1 is a plain copy, without a length condition.
  const std::vector<double> x{3.0, -1.0, 2.0};
  EXPECT_EQ(decimate(x, 0), x);
  EXPECT_EQ(decimate(x, 1), x);
}

TEST(Decimate, ConstantSignalComesOutAtTwiceTheDcGain) {
  for (std::size_t q : {2, 3, 5}) {
    const std::vector<double> y = decimate(std::vector<double>(100, 7.0), q);
    // 10^(-0.005) is (10^(-0.05/20))^2, the square of the cheby1 DC gain checked in test_iir:
    // -0.05 dB applied twice.
    for (double v : y) EXPECT_NEAR(v, 7.0 * std::pow(10.0, -0.005), 1e-10) << "q " << q;
  }
}

TEST(Decimate, DecimatorRunsAnyInputTypeLikeDecimate) {
  // Rounded values within ±40 fit in signed char without loss, so the narrow input carries exactly
  // the same numbers as x.
  const std::vector<double> x = samples(50, [](double i) { return std::round(40 * std::sin(0.2 * i)); });
  std::vector<signed char> narrow(x.begin(), x.end());
  const decimator d(50, 4);
  EXPECT_EQ(d.input_length(), 50u);
  // ceil(50 / 4) = 13.
  ASSERT_EQ(d.output_length(), 13u);
  decimator::workspace workspace = d.make_workspace();
  std::vector<double> out(13);
  d.run(narrow.data(), out.data(), workspace);
  // Exact equality: running on signed char must give the same doubles as the double-input
  // decimate.
  EXPECT_EQ(out, decimate(x, 4));
  // The decimator constructor enforces the same length rule as decimate.
  EXPECT_THROW(decimator(27, 2), std::invalid_argument);

  // A workspace made for a 40-sample decimator does not fit d; run does not throw here but fills
  // every output with NaN.
  decimator::workspace other = decimator(40, 4).make_workspace();
  d.run(narrow.data(), out.data(), other);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
}
